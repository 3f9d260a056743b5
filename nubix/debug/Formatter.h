// Base of objects that print themselves into log lines through the "*%p"
// conversion of the log facility.
#ifndef NUBIX_DEBUG_FORMATTER_H
#define NUBIX_DEBUG_FORMATTER_H

#include <cstddef>
#include <sys/types.h>

namespace nubix {

class Formatter {
 public:
  static const u_int32_t FORMAT_MAGIC = 0xffeeeedd;

  Formatter() : format_magic_(FORMAT_MAGIC) {}

  // Writes the object's text into buf (at most len bytes including the NUL)
  // and returns the length the complete text needs, as snprintf does.
  virtual int format(char* buf, size_t len) const = 0;

  virtual ~Formatter() {}

  static void assert_valid(const Formatter* obj);
  void debug_dump() const;

  u_int32_t format_magic_;
};

}  // namespace nubix

#endif  // NUBIX_DEBUG_FORMATTER_H
