/*
 * Builds SQL statement text from an object's fields and reads fields back from a result row.
 * SerializeAction visits each field through the process() overloads. The builders (SQLQuery and
 * its subclasses) append to query_, with column_prefix_ in front of column names while a nested
 * object is visited; begin_action() writes the statement head, and end_action() turns the trailing
 * separator into a closing parenthesis or a space. SQLValueQuery holds the value forms that
 * inserts and updates share, and every text or byte value goes through the implementation's
 * escape_text()/escape_bytes(). SQLExtract walks the columns of row 0 in field order through
 * field_, parsing integers and booleans itself and decoding byte strings with unescape_bytes().
 */
#include "nubix/serialize/SQLSerialize.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "nubix/debug/Log.h"
#include "nubix/util/HexString.h"

namespace nubix {

namespace {

// Log path for the LOG_ERR messages of SQLExtract, checked with log_enabled() before each message
// is formatted.
const char SQL_LOGPATH[] = "/sql";

// The length of the bytes of a terminated carrier before its first
// terminator (all of them when there is none).
size_t before_terminator(const BufferCarrier<unsigned char>* carrier, u_char terminator) {
  // A carrier with no buffer counts as zero bytes, so memchr is never given a null pointer.
  if (carrier->buf() == nullptr) return 0;
  // Example: bytes "ab\0cd" (len 5) with terminator 0 give 2; with no terminator among them the
  // result is all 5.
  const void* t = memchr(carrier->buf(), terminator, carrier->len());
  return t == nullptr ? carrier->len()
                      : static_cast<size_t>(static_cast<const u_char*>(t) - carrier->buf());
}

// Replaces the last character by c when it is want.
void replace_last(StringBuffer* q, size_t from_end, char want, char c) {
  // A statement shorter than from_end is left alone rather than read before its start.
  if (q->length() < from_end) return;
  char* p = q->data() + q->length() - from_end;
  if (*p == want) *p = c;
}

}  // namespace

//----------------------------------------------------------------------------
SQLQuery::SQLQuery(action_t type, const char* table_name, SQLImplementation* impl,
                   const char* initial_query)
    : SerializeAction(type, CONTEXT_LOCAL, 0),
      table_name_(table_name),
      sql_impl_(impl),
      query_(256, initial_query),
      column_prefix_(256) {}

// Example: buf_len 256, len 250, n 20: the doubled 512 exceeds 250 + 20 + 1, so 512 is reserved; a
// piece larger than the doubled size gets exactly len + n + 1.
void SQLQuery::reserve_more(size_t n) {
  ExpandableBuffer* eb = query_.expandable_buf();
  if (eb->nfree() > n) return;
  const size_t doubled = eb->buf_len() * 2;
  eb->reserve(doubled > eb->len() + n + 1 ? doubled : eb->len() + n + 1);
}

// The prefix grows by "name__" only while the inner object serializes, then is cut back to its old
// length, so siblings get no prefix from it; two levels give "outer__inner__field".
void SQLQuery::process(const char* name, SerializableObject* object) {
  const size_t len = column_prefix_.length();
  column_prefix_.append(name);
  column_prefix_.append("__", 2);
  object->serialize(this);
  column_prefix_.trim(column_prefix_.length() - len);
}

//----------------------------------------------------------------------------
void SQLValueQuery::begin_value(const char* name) {
  // The value's own room: digits, quotes and separators.
  reserve_more(column_prefix_.length() + strlen(name) + 32);
  // Inserts list bare values; only updates write "prefix name = " before each value, though both
  // reserve room.
  if (!assignments_) return;
  query_.append(column_prefix_.data(), column_prefix_.length());
  query_.append(name);
  query_.append(" = ", 3);
}

// Insert separators are one character and update separators two, matching the from_end of 1 and 2
// that the end_action() methods pass to replace_last().
void SQLValueQuery::end_value() {
  if (assignments_) {
    query_.append(", ", 2);
  } else {
    query_.append(',');
  }
}

// Unsigned widths are written as bare decimal digits.
void SQLValueQuery::unsigned_value(const char* name, u_int64_t v) {
  begin_value(name);
  query_.append_int(v, 10);
  end_value();
}

void SQLValueQuery::signed_value(const char* name, int64_t v) {
  begin_value(name);
  // The sign goes out on its own, and the magnitude follows as unsigned: -5 is written "-" then
  // "5".
  if (v < 0) query_.append('-');
  // The magnitude of the most negative value only fits unsigned.
  query_.append_int(v < 0 ? 0 - static_cast<u_int64_t>(v) : static_cast<u_int64_t>(v), 10);
  end_value();
}

// The text must already be escaped: quoted_value only adds the quotes. It copies the escape result
// into the statement before any other escape call, which is as long as that result stays valid.
void SQLValueQuery::quoted_value(const char* name, const char* text) {
  const size_t len = strlen(text);
  reserve_more(len);
  begin_value(name);
  query_.append('\'');
  query_.append(text, len);
  query_.append('\'');
  end_value();
}

// Example: 18446744073709551615 is written '18446744073709551615', kept exact in its TEXT column.
void SQLValueQuery::process(const char* name, u_int64_t* i) {
  begin_value(name);
  query_.append('\'');
  query_.append_int(*i, 10);
  query_.append('\'');
  end_value();
}
// The narrower widths are widened and share one formatting path per signedness.
void SQLValueQuery::process(const char* name, u_int32_t* i) { unsigned_value(name, *i); }
void SQLValueQuery::process(const char* name, u_int16_t* i) { unsigned_value(name, *i); }
void SQLValueQuery::process(const char* name, u_int8_t* i) { unsigned_value(name, *i); }
void SQLValueQuery::process(const char* name, int64_t* i) { signed_value(name, *i); }
void SQLValueQuery::process(const char* name, int32_t* i) { signed_value(name, *i); }
void SQLValueQuery::process(const char* name, int16_t* i) { signed_value(name, *i); }
void SQLValueQuery::process(const char* name, int8_t* i) { signed_value(name, *i); }

// SQLExtract reads this back by its first character, 'T' or 'F'.
void SQLValueQuery::process(const char* name, bool* b) {
  quoted_value(name, *b ? "TRUE" : "FALSE");
}

// The length is passed, so NUL bytes inside the string reach escape_text() rather than ending the
// value.
void SQLValueQuery::process(const char* name, std::string* s) {
  quoted_value(name, sql_impl_->escape_text(s->data(), s->size()));
}

void SQLValueQuery::process(const char* name, u_char* bp, u_int32_t len) {
  quoted_value(name, sql_impl_->escape_bytes(bp, len));
}

void SQLValueQuery::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  quoted_value(name, sql_impl_->escape_bytes(carrier->buf(), carrier->len()));
}

// Only the bytes before the first terminator are stored; SQLExtract puts the terminator back on
// reading.
void SQLValueQuery::process(const char* name, BufferCarrier<unsigned char>* carrier,
                            u_char terminator) {
  quoted_value(name,
               sql_impl_->escape_bytes(carrier->buf(), before_terminator(carrier, terminator)));
}

void SQLValueQuery::process(const char*, u_char**, size_t*, int) { NOTIMPLEMENTED; }

//----------------------------------------------------------------------------
void SQLInsert::begin_action() {
  // Example: fields 1 and "x" into table t give "INSERT INTO t  VALUES(1,'x',", and end_action()
  // closes it as "...1,'x')".
  query_.append("INSERT INTO ");
  query_.append(table_name_);
  query_.append("  VALUES(");
}

void SQLInsert::end_action() { replace_last(&query_, 1, ',', ')'); }

void SQLUpdate::begin_action() {
  query_.append("UPDATE ");
  query_.append(table_name_);
  query_.append(" SET ");
}

// "a = 1, b = 2, " becomes "a = 1, b = 2  ", ready for a condition.
void SQLUpdate::end_action() { replace_last(&query_, 2, ',', ' '); }

//----------------------------------------------------------------------------
void SQLTableFormat::begin_action() {
  query_.append("CREATE TABLE  ");
  query_.append(table_name_);
  query_.append("  (");
}

// Same closing as inserts: the last "," of "a TEXT,b BIGINT," becomes ")".
void SQLTableFormat::end_action() { replace_last(&query_, 1, ',', ')'); }

void SQLTableFormat::append(const char* name, const char* type) {
  reserve_more(column_prefix_.length() + strlen(name) + strlen(type) + 2);
  query_.append(column_prefix_.data(), column_prefix_.length());
  query_.append(name);
  query_.append(' ');
  query_.append(type);
  query_.append(',');
}

// TEXT because u_int64_t values are written quoted; u_int32_t needs BIGINT, since its values go up
// to 4294967295, past a signed 32-bit integer.
void SQLTableFormat::process(const char* name, u_int64_t*) { append(name, "TEXT"); }
void SQLTableFormat::process(const char* name, u_int32_t*) { append(name, "BIGINT"); }
void SQLTableFormat::process(const char* name, u_int16_t*) { append(name, "INTEGER"); }
void SQLTableFormat::process(const char* name, u_int8_t*) { append(name, "SMALLINT"); }
void SQLTableFormat::process(const char* name, int64_t*) { append(name, "BIGINT"); }
void SQLTableFormat::process(const char* name, bool*) { append(name, "TEXT"); }
void SQLTableFormat::process(const char* name, std::string*) { append(name, "TEXT"); }

// Byte columns take the implementation's type name, such as BYTEA on PostgreSQL.
void SQLTableFormat::process(const char* name, u_char*, u_int32_t) {
  append(name, sql_impl_->binary_datatype());
}
void SQLTableFormat::process(const char* name, BufferCarrier<unsigned char>*) {
  append(name, sql_impl_->binary_datatype());
}
void SQLTableFormat::process(const char* name, BufferCarrier<unsigned char>*, u_char) {
  append(name, sql_impl_->binary_datatype());
}

void SQLTableFormat::process(const char* name, u_char**, size_t*, int flags) {
  if (flags & NULL_TERMINATED) NOTIMPLEMENTED;
  append(name, sql_impl_->binary_datatype());
}

//----------------------------------------------------------------------------
SQLExtract::SQLExtract(SQLImplementation* impl)
    : SerializeAction(UNMARSHAL, CONTEXT_LOCAL, 0), field_(0), sql_impl_(impl) {}

// field_ advances even for a missing or NULL column, so every later field still reads its own
// column; *len is written only when there is text.
const char* SQLExtract::next_field(size_t* len) {
  const int field = field_++;
  const char* text = sql_impl_->result_field(0, field);
  if (text != nullptr && len != nullptr) *len = sql_impl_->result_length(0, field);
  return text;
}

// Leading decimal digits after an optional '-' for the signed forms; no
// error detection, as the value was written by the program itself. The
// value wraps like the field it goes into.
template <typename T>
void SQLExtract::extract_int(T* field) {
  const char* p = next_field(nullptr);
  if (p == nullptr) return;
  // Only signed types accept a '-'. Example: int8_t from "-5": n is 5, 0 - n wraps to 2^64 - 5,
  // and the cast keeps the low bits, giving -5.
  const bool negative = std::is_signed<T>::value && *p == '-';
  if (negative) ++p;
  u_int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) n = n * 10 + static_cast<u_int64_t>(*p - '0');
  *field = static_cast<T>(negative ? 0 - n : n);
  if (log_ == nullptr) return;
  const int bits = static_cast<int>(sizeof(T) * 8);
  // Fields narrower than 64 bits are logged through int; the two 64-bit forms need their own
  // formats.
  if (sizeof(T) < 8) {
    logf(log_, LOG_DEBUG, "<=int%d(%d)", bits, static_cast<int>(*field));
  } else if (std::is_signed<T>::value) {
    logf(log_, LOG_DEBUG, "<=int64(%lld)", static_cast<long long>(*field));
  } else {
    logf(log_, LOG_DEBUG, "<=int64(%llu)", static_cast<unsigned long long>(*field));
  }
}

void SQLExtract::process(const char*, u_int64_t* i) { extract_int(i); }
void SQLExtract::process(const char*, u_int32_t* i) { extract_int(i); }
void SQLExtract::process(const char*, u_int16_t* i) { extract_int(i); }
void SQLExtract::process(const char*, u_int8_t* i) { extract_int(i); }
void SQLExtract::process(const char*, int64_t* i) { extract_int(i); }
void SQLExtract::process(const char*, int32_t* i) { extract_int(i); }
void SQLExtract::process(const char*, int16_t* i) { extract_int(i); }
void SQLExtract::process(const char*, int8_t* i) { extract_int(i); }

void SQLExtract::process(const char* name, bool* b) {
  (void)name;
  const char* text = next_field(nullptr);
  if (text == nullptr) return;
  // Only the first character decides: "true" and "t" give true, an empty text gives false, and
  // "yes" is an error that leaves *b unchanged. Case 1 accepts the byte value 1 as true.
  switch (text[0]) {
    case '\0': case '0': case 'F': case 'f':
      *b = false;
      break;
    case '1': case 'T': case 't': case 1:
      *b = true;
      break;
    default:
      if (log_enabled(LOG_ERR, SQL_LOGPATH)) {
        logf(SQL_LOGPATH, LOG_ERR, "unexpected value '%s' for boolean column", text);
      }
      // Marks the action as failed; the remaining fields are still read.
      signal_error();
      return;
  }
  if (log_ != nullptr) logf(log_, LOG_DEBUG, "<=bool(%c)", *b ? 'T' : 'F');
}

void SQLExtract::process(const char* name, std::string* s) {
  (void)name;
  // The length comes from result_length(), so a string holding NUL bytes is kept whole.
  size_t len = 0;
  const char* text = next_field(&len);
  if (text == nullptr) return;
  s->assign(text, len);
  if (log_ != nullptr) {
    logf(log_, LOG_DEBUG, "<=string(%zu: '%.*s')", s->size(),
         static_cast<int>(s->size() < 32 ? s->size() : 32), s->data());
  }
}

void SQLExtract::process(const char* name, u_char* bp, u_int32_t len) {
  size_t tlen = 0;
  const char* text = next_field(&tlen);
  if (text == nullptr) return;
  size_t n = 0;
  const u_char* bytes = sql_impl_->unescape_bytes(text, &n);
  // Example: a fixed 8-byte field reading 6 decoded bytes logs, fails the action, and still copies
  // the 6 bytes, leaving its last 2 unchanged.
  if (bytes == nullptr || n != len) {
    if (log_enabled(LOG_ERR, SQL_LOGPATH)) {
      if (bytes == nullptr) {
        logf(SQL_LOGPATH, LOG_ERR, "column %s does not hold a byte string", name);
      } else {
        logf(SQL_LOGPATH, LOG_ERR, "column %s holds %zu bytes, the field %u", name, n, len);
      }
    }
    signal_error();
    if (bytes == nullptr) return;
  }
  memcpy(bp, bytes, n < len ? n : len);
  if (log_ != nullptr) {
    // At most the first 16 bytes are logged, in hex.
    std::string hex = hex2str(bp, len < 16 ? len : 16);
    logf(log_, LOG_DEBUG, "<=bufc(%zu: '%.*s')", static_cast<size_t>(len),
         static_cast<int>(hex.size()), hex.data());
  }
}

bool SQLExtract::next_bytes(const char* name, u_char** buf, size_t* len, size_t extra) {
  size_t tlen = 0;
  const char* text = next_field(&tlen);
  if (text == nullptr) return false;
  size_t n = 0;
  const u_char* bytes = sql_impl_->unescape_bytes(text, &n);
  if (bytes == nullptr) {
    if (log_enabled(LOG_ERR, SQL_LOGPATH)) {
      logf(SQL_LOGPATH, LOG_ERR, "column %s does not hold a byte string", name);
    }
    signal_error();
    return false;
  }
  // The bytes are copied at once, since unescape_bytes() reuses its storage; an empty value with
  // no extra still gets a 1-byte block, so the buffer is never null.
  u_char* b = static_cast<u_char*>(malloc(n + extra == 0 ? 1 : n + extra));
  if (b == nullptr) PANIC("out of memory");
  if (n != 0) memcpy(b, bytes, n);
  *buf = b;
  *len = n;
  return true;
}

void SQLExtract::process(const char* name, BufferCarrier<unsigned char>* carrier) {
  u_char* b;
  size_t n;
  if (!next_bytes(name, &b, &n, 0)) return;
  // Hands the new block and its exact decoded length to the carrier.
  carrier->set_buf(b, n, true);
}

void SQLExtract::process(const char* name, BufferCarrier<unsigned char>* carrier,
                         u_char terminator) {
  u_char* b;
  size_t n;
  if (!next_bytes(name, &b, &n, 1)) return;
  // The extra byte holds the terminator, counted in the length: "ab" with terminator 0 becomes 3
  // bytes.
  b[n] = terminator;
  carrier->set_buf(b, n + 1, true);
}

void SQLExtract::process(const char*, u_char**, size_t*, int) { NOTIMPLEMENTED; }

}  // namespace nubix
