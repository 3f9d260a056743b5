/*
 * Implements the string-pair actions over a caller-held vector of (name, text) pairs. Marshal and
 * Info only append, one pair per visited field, so the list follows the order in which the
 * object's serialize() visits its fields. Unmarshal only reads the list: it looks each field up by
 * name through value(), which also stops all further reads once an error is recorded. Integers
 * travel as decimal text and bytes as two hex digits each, through hex2str and str2hex.
 * Unmarshal's byte carriers receive blocks built by decode_block.
 */
#include "nubix/serialize/StringPairSerialize.h"

#include <cstdlib>
#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/CarrierTerminator.h"
#include "nubix/util/HexString.h"

namespace nubix {

namespace {

// Bytes of a buffer shown in hex in a field's debug line.
const size_t LOG_HEX_BYTES = 16;

}  // namespace

StringPairSerialize::StringPairSerialize(action_t action, rep_t* rep, context_t context)
    : SerializeAction(action, context, 0), rep_(rep) {
  // Options are fixed at 0, and the asserts reject a null list or any action other than the three
  // subclass kinds.
  ASSERT(action == MARSHAL || action == UNMARSHAL || action == INFO);
  ASSERT(rep != 0);
}

StringPairSerialize::~StringPairSerialize() {}

void StringPairSerialize::process(const char* name, u_char** bp, u_int32_t* lenp, int flags) {
  (void)name;
  (void)bp;
  (void)lenp;
  (void)flags;
  NOTIMPLEMENTED;
}

//----------------------------------------------------------------------------
StringPairSerialize::Marshal::Marshal(rep_t* rep) : StringPairSerialize(MARSHAL, rep, CONTEXT_LOCAL) {}
StringPairSerialize::Marshal::~Marshal() {}

void StringPairSerialize::Marshal::add(const char* name, std::string value) {
  // Appends even when the name is already present, so a field visited twice yields two pairs, and
  // Unmarshal later reads only the first.
  rep_->emplace_back(name, std::move(value));
}

void StringPairSerialize::Marshal::process(const char* name, u_int64_t* i) {
  // The cast gives to_string one exact overload, whatever integer type u_int64_t is.
  add(name, std::to_string(static_cast<unsigned long long>(*i)));
}
void StringPairSerialize::Marshal::process(const char* name, u_int32_t* i) {
  add(name, std::to_string(*i));
}
void StringPairSerialize::Marshal::process(const char* name, u_int16_t* i) {
  // Widened to unsigned so the value prints as a number, e.g. 200 as "200".
  add(name, std::to_string(static_cast<unsigned>(*i)));
}
void StringPairSerialize::Marshal::process(const char* name, u_int8_t* i) {
  add(name, std::to_string(static_cast<unsigned>(*i)));
}
void StringPairSerialize::Marshal::process(const char* name, int32_t* i) {
  add(name, std::to_string(*i));
}
void StringPairSerialize::Marshal::process(const char* name, int16_t* i) {
  add(name, std::to_string(static_cast<int>(*i)));
}
void StringPairSerialize::Marshal::process(const char* name, int8_t* i) {
  // Widened to int to keep the sign, so -5 prints as "-5".
  add(name, std::to_string(static_cast<int>(*i)));
}
void StringPairSerialize::Marshal::process(const char* name, bool* b) {
  add(name, *b ? TRUE_TEXT : FALSE_TEXT);
}
void StringPairSerialize::Marshal::process(const char* name, u_char* bp, u_int32_t len) {
  // Fixed bytes become 2*len hex digits, e.g. six characters for len 3.
  add(name, hex2str(bp, len));
}
void StringPairSerialize::Marshal::process(const char* name, std::string* s) { add(name, *s); }
void StringPairSerialize::Marshal::process(const char* name,
                                           BufferCarrier<unsigned char>* carrier) {
  add(name, hex2str(carrier->buf(), carrier->len()));
}
void StringPairSerialize::Marshal::process(const char* name,
                                           BufferCarrier<unsigned char>* carrier,
                                           u_char terminator) {
  size_t i;
  // When find_terminator reports a terminator, its index becomes the carrier's length, and 0 when
  // it does not. The counted form then hex-encodes that many bytes, and the carrier keeps the new
  // length after the call.
  carrier->set_len(find_terminator(*carrier, terminator, &i, true) ? i : 0);
  process(name, carrier);
}

//----------------------------------------------------------------------------
StringPairSerialize::Info::Info(rep_t* rep) : StringPairSerialize(INFO, rep, CONTEXT_LOCAL) {}
StringPairSerialize::Info::~Info() {}

void StringPairSerialize::Info::add(const char* name, const char* type) {
  rep_->emplace_back(name, type);
}

// Each type name is a constant, so the value pointer is never read.
void StringPairSerialize::Info::process(const char* name, u_int64_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, u_int32_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, u_int16_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, u_int8_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, int32_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, int16_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, int8_t*) { add(name, INTEGER_TYPE); }
void StringPairSerialize::Info::process(const char* name, bool*) { add(name, BOOLEAN_TYPE); }
void StringPairSerialize::Info::process(const char* name, u_char*, u_int32_t) {
  add(name, STRING_TYPE);
}
void StringPairSerialize::Info::process(const char* name, std::string*) {
  add(name, STRING_TYPE);
}
void StringPairSerialize::Info::process(const char* name, BufferCarrier<unsigned char>*) {
  add(name, STRING_TYPE);
}
void StringPairSerialize::Info::process(const char* name, BufferCarrier<unsigned char>*,
                                        u_char) {
  add(name, STRING_TYPE);
}

//----------------------------------------------------------------------------
StringPairSerialize::Unmarshal::Unmarshal(rep_t* rep)
    : StringPairSerialize(UNMARSHAL, rep, CONTEXT_LOCAL) {}
StringPairSerialize::Unmarshal::~Unmarshal() {}

// A linear scan; stopping at the first match is what hides later pairs of the same name.
size_t StringPairSerialize::Unmarshal::find(const char* name) {
  size_t i = 0;
  for (; i < rep_->size(); ++i) {
    if ((*rep_)[i].first == name) break;
  }
  return i;
}

const std::string* StringPairSerialize::Unmarshal::value(const char* name) {
  // Once any field has failed, every later field is left untouched and no further error is logged.
  if (error()) return nullptr;
  const size_t idx = find(name);
  if (idx < rep_->size()) return &(*rep_)[idx].second;
  // A missing name is logged under LOG_PATH and recorded, which makes action() return non-zero.
  if (log_enabled(LOG_ERR, LOG_PATH)) logf(LOG_PATH, LOG_ERR, "no value for field '%s'", name);
  signal_error();
  return nullptr;
}

// The do/while(0) lets the macro stand as one statement after an if. Nothing is formatted unless
// the action has a log path and debug output is enabled for it.
#define DEBUG_LINE(...)                                                    \
  do {                                                                     \
    if (log_ != nullptr && log_enabled(LOG_DEBUG, log_)) logf(log_, LOG_DEBUG, __VA_ARGS__); \
  } while (0)

void StringPairSerialize::Unmarshal::process(const char* name, u_int64_t* i) {
  const std::string* v = value(name);
  // The field keeps its old value when value() fails. Otherwise the text's leading decimal digits
  // are taken with no end check, so "12abc" gives 12 and "" gives 0.
  if (v == nullptr) return;
  *i = strtoull(v->c_str(), nullptr, 10);
  DEBUG_LINE("<=int64(%llu)", static_cast<unsigned long long>(*i));
}

void StringPairSerialize::Unmarshal::process(const char* name, u_int32_t* i) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  *i = static_cast<u_int32_t>(strtoul(v->c_str(), nullptr, 10));
  DEBUG_LINE("<=int32(%d)", *i);
}

void StringPairSerialize::Unmarshal::process(const char* name, int32_t* i) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  *i = static_cast<int32_t>(strtol(v->c_str(), nullptr, 10));
  DEBUG_LINE("<=int32(%d)", *i);
}

void StringPairSerialize::Unmarshal::process(const char* name, u_int16_t* i) {
  // Parsed through the signed 16-bit form with the same bits, so the cast stores 0xFFFF for both
  // "65535" and "-1".
  process(name, reinterpret_cast<int16_t*>(i));
}

void StringPairSerialize::Unmarshal::process(const char* name, int16_t* i) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  *i = static_cast<int16_t>(strtol(v->c_str(), nullptr, 10));
  DEBUG_LINE("<=int16(%d)", *i);
}

void StringPairSerialize::Unmarshal::process(const char* name, u_int8_t* i) {
  // The same holds for 8 bits: "255" and "-1" both store 0xFF.
  process(name, reinterpret_cast<int8_t*>(i));
}

void StringPairSerialize::Unmarshal::process(const char* name, int8_t* i) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  *i = static_cast<int8_t>(strtol(v->c_str(), nullptr, 10));
  DEBUG_LINE("<=int8(%d)", *i);
}

void StringPairSerialize::Unmarshal::process(const char* name, bool* b) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  // Only the first character decides, so "False" and "Fxyz" both read as false. An empty text is
  // treated as a NUL, which also reads as false.
  const char c = v->empty() ? '\0' : (*v)[0];
  if (c == '\0' || c == '0' || c == 'F' || c == 'f') {
    *b = false;
  } else if (c == '1' || c == 'T' || c == 't' || c == 1) {
    *b = true;
  } else {
    // Any other first character, e.g. 'y', is logged and recorded as an error, and the field keeps
    // its old value.
    if (log_enabled(LOG_ERR, LOG_PATH)) {
      logf(LOG_PATH, LOG_ERR, "unexpected value '%s' for boolean column", v->c_str());
    }
    signal_error();
    return;
  }
  DEBUG_LINE("<=bool(%c)", *b ? 'T' : 'F');
}

void StringPairSerialize::Unmarshal::process(const char* name, u_char* bp, u_int32_t len) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  // Two hex digits make one byte, so an odd trailing digit is ignored. For example, text "abc"
  // with len 4 decodes 1 byte and leaves bp[1..3] as they were.
  const size_t n = len < v->size() / 2 ? len : v->size() / 2;
  str2hex(*v, bp, n);
  // The debug line shows up to LOG_HEX_BYTES of bp, counted from len, so it can include bytes that
  // were not decoded.
  if (log_ != nullptr && log_enabled(LOG_DEBUG, log_)) {
    const std::string hex = hex2str(bp, len < LOG_HEX_BYTES ? len : LOG_HEX_BYTES);
    logf(log_, LOG_DEBUG, "<=bufc(%u: '%.*s')", len, static_cast<int>(hex.size()), hex.c_str());
  }
}

void StringPairSerialize::Unmarshal::process(const char* name, std::string* s) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  *s = *v;
}

u_char* StringPairSerialize::Unmarshal::decode_block(const std::string& text, size_t extra,
                                                     size_t* len) {
  // n counts whole bytes only; e.g. "0a1" gives n = 1.
  const size_t n = text.size() / 2;
  // Never a request for 0 bytes, which may give a null pointer.
  u_char* buf = static_cast<u_char*>(malloc(n + extra != 0 ? n + extra : 1));
  ASSERT(buf != 0);
  str2hex(text, buf, n);
  *len = n;
  return buf;
}

void StringPairSerialize::Unmarshal::process(const char* name,
                                             BufferCarrier<unsigned char>* carrier) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  size_t n;
  // No extra byte is added here, so an empty text still yields a 1-byte block with a length of 0.
  u_char* buf = decode_block(*v, 0, &n);
  carrier->set_buf(buf, n, true);
}

void StringPairSerialize::Unmarshal::process(const char* name,
                                             BufferCarrier<unsigned char>* carrier,
                                             u_char terminator) {
  const std::string* v = value(name);
  if (v == nullptr) return;
  size_t n;
  // One extra byte holds the terminator after the decoded bytes. For example, "4142" with
  // terminator 0 gives the block 41 42 00 and a length of 2.
  u_char* buf = decode_block(*v, 1, &n);
  buf[n] = terminator;
  carrier->set_buf(buf, n, true);
}

}  // namespace nubix
