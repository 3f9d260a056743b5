#ifndef NUBIX_TESTS_SUPPORT_CRASHVERSION_H
#define NUBIX_TESTS_SUPPORT_CRASHVERSION_H

// The object the crash tests store and check after a kill: its number, a
// payload whose length (BASE plus up to SPAN bytes) and bytes follow from
// the number, and a check word over both, so any torn or mixed-up copy is
// seen as inconsistent.

#include <string>

#include "nubix/serialize/SerializeAction.h"

namespace nubix {
namespace test {

template <u_int32_t BASE, u_int32_t SPAN>
struct CrashVersion : public SerializableObject {
  u_int32_t seq = 0;
  std::string payload;
  u_int64_t check = 0;

  void serialize(SerializeAction* a) override {
    a->process("seq", &seq);
    a->process("payload", &payload);
    a->process("check", &check);
  }
  static std::string payload_for(u_int32_t seq) {
    std::string s(BASE + (seq * 7919u) % SPAN, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seq * 13 + i * 7);
    return s;
  }
  static u_int64_t check_for(u_int32_t seq, const std::string& p) {
    u_int64_t h = 1469598103934665603ull ^ seq;
    for (unsigned char c : p) h = (h ^ c) * 1099511628211ull;
    return h;
  }
  void make(u_int32_t s) {
    seq = s;
    payload = payload_for(s);
    check = check_for(s, payload);
  }
  // Bytes of the binary form: the number, the payload's length and bytes,
  // the check word.
  size_t stored_size() const { return 4 + 4 + payload.size() + 8; }
  bool consistent() const { return payload == payload_for(seq) && check == check_for(seq, payload); }
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_CRASHVERSION_H
