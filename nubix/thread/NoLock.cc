/*
 * Each operation returns 0 at once and touches neither the count nor the holder fields.
 */
#include "nubix/thread/NoLock.h"

namespace nubix {

int NoLock::lock(const char*) { return 0; }
int NoLock::unlock() { return 0; }
int NoLock::try_lock(const char*) { return 0; }

}  // namespace nubix
