/*
 * Checks a Formatter by its magic tag, and prints an object's text, cut to 1023 bytes, to standard
 * error.
 */
#include "nubix/debug/Formatter.h"

#include <cstdio>

#include "nubix/debug/Assert.h"

namespace nubix {

void Formatter::assert_valid(const Formatter* obj) {
  ASSERT(obj != nullptr && obj->format_magic_ == FORMAT_MAGIC);
}

void Formatter::debug_dump() const {
  char buf[1024];
  format(buf, sizeof(buf));
  fprintf(stderr, "%s\n", buf);
}

}  // namespace nubix
