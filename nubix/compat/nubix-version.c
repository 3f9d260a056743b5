/*
 * Exposes the build's version text as a C string.
 */
#include "nubix/compat/nubix-version.h"

const char* nubix_version = NUBIX_VERSION_TEXT;
