// BinaryForm: the helpers that the two binary actions (the marshalled form
// of MarshalSerialize and the byte streams of StreamSerialize) share, so
// that both name and bound their fields the same way: the name a counted
// field's length is visited under, and the terminator search of a
// terminated buffer.
//
// Stateless; any thread may use it.
#ifndef NUBIX_SERIALIZE_BINARYFORM_H
#define NUBIX_SERIALIZE_BINARYFORM_H

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/util/BufferCarrier.h"

namespace nubix {

class BinaryForm {
 public:
  // The name of a counted field's length: the field's name + ".len" (a null
  // name counts as empty). Built only when wanted (for the log or for an
  // action that passes names on); otherwise get() is the field's own name.
  class LenName {
   public:
    explicit LenName(const char* name, bool wanted = true) : name_(name != nullptr ? name : "") {
      if (wanted) {
        snprintf(buf_, sizeof(buf_), "%s.len", name_);
        name_ = buf_;
      }
    }
    const char* get() const { return name_; }

   private:
    const char* name_;
    char buf_[128];
  };

  // Index of the first terminator byte of a terminated buffer. A carrier
  // with a length set is searched only within it, and one without the
  // terminator there is a caller's contract breach: it fails the assertion
  // "t != nullptr", reported at the caller's file and line. Without a
  // length the caller promises a terminator somewhere after buf().
  static size_t terminator_index(const BufferCarrier<unsigned char>& carrier, u_char terminator,
                                 const char* file, int line) {
    const u_char* b = carrier.buf();
    if (b == nullptr) assert_failed("carrier.buf() != nullptr", file, line);
    if (carrier.len() != 0) {
      const void* t = memchr(b, terminator, carrier.len());
      if (t == nullptr) {
        assertf_failed("t != nullptr", file, line, "buffer of %zu bytes holds no terminator",
                       carrier.len());
      }
      return static_cast<size_t>(static_cast<const u_char*>(t) - b);
    }
    size_t i = 0;
    while (b[i] != terminator) ++i;
    return i;
  }
};

}  // namespace nubix

// BinaryForm::terminator_index() with the calling unit's file and line.
#define NUBIX_TERMINATOR_INDEX(carrier, terminator) \
  ::nubix::BinaryForm::terminator_index(carrier, terminator, __FILE__, __LINE__)

#endif  // NUBIX_SERIALIZE_BINARYFORM_H
