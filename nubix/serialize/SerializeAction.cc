/*
 * Gives the concrete forms of SerializeAction::process that each action class does not need to
 * write. A nested object is visited by running its serialize() with the same action. The signed,
 * char, char-buffer and address forms are reinterpreted as the unsigned or u_char forms of the
 * same width, so one implementation per width covers both.
 */
#include "nubix/serialize/SerializeAction.h"

namespace nubix {

// The name is not used here; the nested object's own fields reach this action with their own
// names.
void SerializeAction::process(const char* name, SerializableObject* obj) {
  (void)name;
  obj->serialize(this);
}

// The signed, char and address forms visit the same bits through the
// unsigned and u_char forms.
void SerializeAction::process(const char* name, int64_t* i) {
  process(name, reinterpret_cast<u_int64_t*>(i));
}
void SerializeAction::process(const char* name, int32_t* i) {
  process(name, reinterpret_cast<u_int32_t*>(i));
}
void SerializeAction::process(const char* name, int16_t* i) {
  process(name, reinterpret_cast<u_int16_t*>(i));
}
void SerializeAction::process(const char* name, int8_t* i) {
  process(name, reinterpret_cast<u_int8_t*>(i));
}
void SerializeAction::process(const char* name, char* bp, u_int32_t len) {
  process(name, reinterpret_cast<u_char*>(bp), len);
}
void SerializeAction::process(const char* name, BufferCarrier<char>* carrier) {
  process(name, reinterpret_cast<BufferCarrier<unsigned char>*>(carrier));
}
void SerializeAction::process(const char* name, BufferCarrier<char>* carrier, char terminator) {
  process(name, reinterpret_cast<BufferCarrier<unsigned char>*>(carrier),
          static_cast<u_char>(terminator));
}
// The IPv4 address is handled as the 32-bit unsigned integer it is stored in.
void SerializeAction::process(const char* name, const InAddrPtr& addr) {
  process(name, reinterpret_cast<u_int32_t*>(addr.addr()));
}

}  // namespace nubix
