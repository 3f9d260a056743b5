/*
 * Builds the line in buf_: for each visited field it appends the pieces preamble() allows, each
 * followed by sep_. end_action() then trims the final separator. Numbers share number() and byte
 * forms share bytes(). A nested object is walked with this same action, so its fields continue the
 * line.
 */
#include "nubix/serialize/StringSerialize.h"

#include "nubix/serialize/CarrierTerminator.h"

namespace nubix {

StringSerialize::StringSerialize(context_t context, int options)
    : SerializeAction(INFO, context, options),
      buf_(256),
      sep_((options & DOT_SEPARATED) ? '.' : ' ') {}

StringSerialize::~StringSerialize() {}

void StringSerialize::end_action() {
  // Drops the single trailing separator; when nothing was written, the buffer stays empty.
  if (buf_.length() != 0) buf_.trim(1);
}

bool StringSerialize::preamble(const char* name, const char* type) {
  if (options_ & INCLUDE_NAME) {
    buf_.append(name);
    buf_.append(sep_);
  }
  if (options_ & INCLUDE_TYPE) {
    buf_.append(type);
    buf_.append(sep_);
  }
  // Under SCHEMA_ONLY the name and type are still written. With INCLUDE_NAME|INCLUDE_TYPE, a
  // u_int32_t field x holding 7 gives "x u_int32_t 7 ", or "x u_int32_t " without the value.
  return (options_ & SCHEMA_ONLY) == 0;
}

void StringSerialize::number(const char* name, const char* type, u_int64_t v) {
  if (!preamble(name, type)) return;
  buf_.append_int(v, 10);
  buf_.append(sep_);
}

void StringSerialize::bytes(const char* name, const char* type, const void* p, size_t len) {
  if (!preamble(name, type)) return;
  // append() takes a length of 0 as "up to the NUL".
  if (len != 0) buf_.append(static_cast<const char*>(p), len);
  buf_.append(sep_);
}

void StringSerialize::process(const char* name, SerializableObject* obj) {
  (void)name;
  // The name is dropped, and the nested fields continue on the same line.
  obj->serialize(this);
}

void StringSerialize::process(const char* name, u_int64_t* i) { number(name, U64_TYPE, *i); }
void StringSerialize::process(const char* name, u_int32_t* i) { number(name, U32_TYPE, *i); }
void StringSerialize::process(const char* name, u_int16_t* i) { number(name, U16_TYPE, *i); }
void StringSerialize::process(const char* name, u_int8_t* i) { number(name, U8_TYPE, *i); }

void StringSerialize::process(const char* name, bool* b) {
  if (!preamble(name, BOOL_TYPE)) return;
  buf_.append(*b ? "true" : "false");
  buf_.append(sep_);
}

void StringSerialize::process(const char* name, u_char* bp, u_int32_t len) {
  bytes(name, BYTES_TYPE, bp, len);
}

void StringSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  bytes(name, CARRIER_TYPE, carrier->buf(), carrier->len());
}

void StringSerialize::process(const char* name, BufferCarrier<unsigned char>* carrier,
                              u_char terminator) {
  // Writes terminated_length bytes in place of len(); unlike the Tcl action, no set_len is called
  // here.
  bytes(name, CARRIER_TYPE, carrier->buf(), terminated_length(*carrier, terminator));
}

void StringSerialize::process(const char* name, std::string* s) {
  bytes(name, STRING_TYPE, s->data(), s->size());
}

}  // namespace nubix
