/*
 * Builds the dump by appending one formatted line per visited field to a StringAppender over the
 * caller's array; a nested object adds its own line, then has its fields visited through this same
 * action.
 */
#include "nubix/serialize/DebugSerialize.h"

#include "nubix/serialize/CarrierTerminator.h"

namespace nubix {

DebugSerialize::DebugSerialize(context_t context, char* buf, size_t len)
    : SerializeAction(MARSHAL, context, 0), buf_(buf, len), indent_(0) {}

DebugSerialize::~DebugSerialize() {}

void DebugSerialize::process(const char* name, SerializableObject* obj) {
  buf_.appendf("%s: object addr=%p\n", name, static_cast<void*>(obj));
  ++indent_;
  obj->serialize(this);
  --indent_;
}

void DebugSerialize::process(const char* name, u_int64_t* i) {
  // The cast makes the argument match %llu whatever type u_int64_t is defined as.
  buf_.appendf("%s: %llu\n", name, static_cast<unsigned long long>(*i));
}

void DebugSerialize::process(const char* name, u_int32_t* i) {
  buf_.appendf("%s: %u\n", name, *i);
}

void DebugSerialize::process(const char* name, u_int16_t* i) {
  // %u expects an unsigned int, so the narrower widths are widened first.
  buf_.appendf("%s: %u\n", name, static_cast<unsigned>(*i));
}

void DebugSerialize::process(const char* name, u_int8_t* i) {
  buf_.appendf("%s: %u\n", name, static_cast<unsigned>(*i));
}

void DebugSerialize::process(const char* name, bool* b) {
  buf_.appendf("%s: %s\n", name, *b ? "true" : "false");
}

void DebugSerialize::process(const char* name, u_char* bp, u_int32_t len) {
  buf_.appendf("%s: binary addr=%p length=%u\n", name, static_cast<void*>(bp), len);
}

void DebugSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  buf_.appendf("%s: binary addr=%p length=%zu\n", name, static_cast<void*>(carrier->buf()),
               carrier->len());
}

void DebugSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                             u_char terminator) {
  // The length shown counts the bytes before the first terminator: a 6-byte carrier holding ab/cde
  // with terminator '/' shows 2.
  buf_.appendf("%s: binary addr=%p length=%zu\n", name, static_cast<void*>(carrier->buf()),
               terminated_length(*carrier, terminator));
}

void DebugSerialize::process(const char* name, std::string* s) {
  // c_str() ends %s at the first NUL, so a string with embedded NULs is shown only up to it.
  buf_.appendf("%s: %s\n", name, s->c_str());
}

}  // namespace nubix
