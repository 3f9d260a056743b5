// One serialize() method, many forms: the object is written in the binary
// form with a CRC32 trailer, read back, shown in the text form, and a
// damaged copy is refused.
#include <cstdio>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/serialize/MarshalSerialize.h"
#include "nubix/serialize/SerializableObject.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/serialize/TextSerialize.h"
#include "nubix/util/ExpandableBuffer.h"

namespace {

// The field list, written once: every action (writer, reader, sizer, text
// form, hash...) walks it in this order, so the order is the format.
struct Account : public nubix::SerializableObject {
  u_int32_t id_ = 0;
  std::string owner_;
  u_int64_t balance_ = 0;
  bool frozen_ = false;

  void serialize(nubix::SerializeAction* a) override {
    a->process("id", &id_);
    a->process("owner", &owner_);
    a->process("balance", &balance_);
    a->process("frozen", &frozen_);
  }
};

}  // namespace

int main() {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");
  using nubix::Serialize;

  Account a;
  a.id_ = 42;
  a.owner_ = "carol";
  a.balance_ = 1234567;

  // Binary form with a CRC32 trailer, into a growing buffer.
  nubix::ExpandableBuffer bin;
  nubix::Marshal m(Serialize::CONTEXT_LOCAL, &bin, Serialize::USE_CRC);
  if (m.action(&a) != 0) return 1;
  printf("binary form: %zu bytes\n", bin.len());

  // Reading back: the reader must see exactly the bytes written (with
  // USE_CRC the length includes the trailer). Failure is sticky: check the
  // result, not the fields.
  Account b;
  nubix::Unmarshal u(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(bin.raw_buf()),
                     bin.len(), Serialize::USE_CRC);
  if (u.action(&b) != 0 || b.id_ != 42 || b.owner_ != "carol" || b.balance_ != 1234567) return 1;

  // A flipped bit anywhere fails the check word.
  bin.raw_buf()[5] ^= 0x10;
  Account c;
  nubix::Unmarshal bad(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(bin.raw_buf()),
                       bin.len(), Serialize::USE_CRC);
  if (bad.action(&c) == 0) return 1;

  // The text form, for people and for files they edit.
  nubix::ExpandableBuffer text;
  nubix::TextMarshal tm(Serialize::CONTEXT_LOCAL, &text);
  if (tm.action(&b) != 0) return 1;
  printf("%.*s", static_cast<int>(text.len()), text.raw_buf());
  Account d;
  nubix::TextUnmarshal tu(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(text.raw_buf()),
                          text.len());
  if (tu.action(&d) != 0 || d.owner_ != "carol" || d.balance_ != 1234567) return 1;
  return 0;
}
