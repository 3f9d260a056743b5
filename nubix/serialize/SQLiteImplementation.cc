/*
 * Runs one SQL statement at a time on an SQLite connection and copies every returned row into a
 * flat result that result_field() and result_length() read until the next query or close().
 * exec_query() first calls parameterize() to split the text into a shape with '?' marks and a list
 * of literals. cached_statement() prepares that shape once and keeps it in cache_. exec_query()
 * then binds the literals and runs it through collect(). When the text cannot be parameterized, or
 * its shape does not prepare, the original text is prepared, run once and finalized. The escape
 * and unescape helpers write into escaped_ and unescaped_, which each call overwrites.
 */
#include "nubix/serialize/SQLiteImplementation.h"

#include <sqlite3.h>
#include <strings.h>

#include <cstring>

namespace nubix {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// True when only white space, semicolons and comments remain at p.
bool only_blanks(const char* p) {
  for (;;) {
    while (is_blank(*p) || *p == ';') ++p;
    if (p[0] == '-' && p[1] == '-') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (p[0] == '/' && p[1] == '*') {
      const char* e = strstr(p + 2, "*/");
      if (e == nullptr) return true;  // an unterminated comment runs to the end
      p = e + 2;
    } else {
      return *p == '\0';
    }
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char c) {
  // Bytes of 0x80 and above count as letters, so multibyte UTF-8 names are read as one word.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool is_ident_char(char c) { return is_ident_start(c) || is_digit(c) || c == '$'; }

bool same_word(const char* p, size_t n, const char* word) {
  // The length test comes first, so "SELECTED" does not match "SELECT".
  return strlen(word) == n && strncasecmp(p, word, n) == 0;
}

// Operators after which a literal stands where a value is expected.
bool value_follows(const char* op, size_t n) {
  // The caller passes n of 1 or 2 only; a two-character operator such as "<<" is not listed and
  // gives false.
  if (n == 1) return *op == '=' || *op == '<' || *op == '>' || *op == ',' || *op == '(';
  static const char* const OPS[] = {"==", "!=", "<>", "<=", ">=", "||"};
  for (const char* o : OPS) {
    if (op[0] == o[0] && op[1] == o[1]) return true;
  }
  return false;
}

// The decimal digits at [p, p + n) with the sign, as an int64_t; false when
// the value does not fit.
bool to_int64(const char* p, size_t n, bool negative, int64_t* out) {
  // A negative value may reach one more than a positive one, since int64_t ranges from
  // -9223372036854775808 to 9223372036854775807.
  const u_int64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  u_int64_t v = 0;
  for (size_t k = 0; k < n; ++k) {
    u_int64_t d = static_cast<u_int64_t>(p[k] - '0');
    // Tests v * 10 + d <= limit without overflowing: for "9223372036854775808", v is
    // 922337203685477580 before the last digit 8, and (limit - 8) / 10 is 922337203685477579 when
    // positive (refused) but 922337203685477580 when negative (accepted).
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = negative ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Appends the decimal text of v, as "%lld" writes it.
void append_decimal(std::string* out, int64_t v) {
  char digits[20];
  // Takes the magnitude in unsigned arithmetic so INT64_MIN works too; its 19 digits fit in the
  // 20-byte array, which is filled from the end.
  u_int64_t n = v < 0 ? 0 - static_cast<u_int64_t>(v) : static_cast<u_int64_t>(v);
  size_t k = sizeof(digits);
  do {
    digits[--k] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  if (v < 0) out->push_back('-');
  out->append(digits + k, sizeof(digits) - k);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

SQLiteImplementation::SQLiteImplementation(const char* logpath)
    : Logger("SQLiteImplementation", "%s", logpath), db_(nullptr), rows_(0), cols_(0) {}

SQLiteImplementation::~SQLiteImplementation() { close(); }

// Records the reason in error_ for error_message(), logs it with the query when there is one, and
// returns -1 so callers can return its result directly.
int SQLiteImplementation::fail(const char* what, const char* query) {
  error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "database not open";
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "%s failed: %s%s%s", what, error_.c_str(), query != nullptr ? " in: " : "",
         query != nullptr ? query : "");
  }
  return -1;
}

int SQLiteImplementation::open(const char* path) {
  // Reopening on the same object first releases the old result, cached statements and connection.
  close();
  int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // After a failed open the handle may still hold a message; without a handle only the result
    // code can be described.
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot open database %s: %s", path, error_.c_str());
    // A failed open can still allocate a handle, so it is closed here; sqlite3_close accepts a
    // null handle.
    sqlite3_close(db_);
    db_ = nullptr;
    return -1;
  }
  // Byte strings are hex text; an SQL text cannot load extensions.
  sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "opened database %s", path);
  return 0;
}

void SQLiteImplementation::close() {
  // The cached statements are finalized before the connection is closed, so the connection is not
  // held open by statements still attached to it.
  clear_result();
  clear_cache();
  if (db_ == nullptr) return;
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

void SQLiteImplementation::clear_result() {
  rows_ = 0;
  cols_ = 0;
  cell_index_.clear();
  cells_.clear();
}

int SQLiteImplementation::exec_query(const char* query) {
  // Cleared first, so any failure below leaves an empty result rather than the previous query's
  // rows.
  clear_result();
  if (db_ == nullptr) return fail("exec_query", query);

  if (parameterize(query)) {
    sqlite3_stmt* stmt = cached_statement();
    if (stmt != nullptr) {
      for (size_t k = 0; k < params_.size(); ++k) {
        const Param& p = params_[k];
        const int idx = static_cast<int>(k + 1);
        if (p.is_int) {
          sqlite3_bind_int64(stmt, idx, p.i);
        } else {
          // SQLITE_STATIC makes SQLite read straight from literals_, which stays untouched until
          // the reset and clear_bindings below.
          sqlite3_bind_text(stmt, idx, literals_.data() + p.off, static_cast<int>(p.len),
                            SQLITE_STATIC);
        }
      }
      int ret = collect(stmt, query);
      // The cached statement is reset and unbound before returning, so the next query with the
      // same shape starts it fresh.
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
      return ret;
    }
  }

  // Reached when the text was not parameterized or its shape failed to prepare.
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, query, -1, &stmt, &tail) != SQLITE_OK) {
    return fail("prepare", query);
  }
  if (stmt == nullptr) {  // nothing but white space and comments
    return 0;
  }
  // tail points just past the first statement; anything there other than blanks, semicolons or
  // comments is a second statement and is refused.
  if (!only_blanks(tail)) {
    sqlite3_finalize(stmt);
    error_ = "more than one statement";
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "refused, more than one statement in: %s", query);
    return -1;
  }
  int ret = collect(stmt, query);
  sqlite3_finalize(stmt);
  return ret;
}

// Rows are stored row by row, so cell (r, c) sits at index r * cols_ + c of cell_index_.
int SQLiteImplementation::collect(sqlite3_stmt* stmt, const char* query) {
  int rc;
  int cols = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    // Read per row: a statement prepared again after a schema change may
    // have other columns than when it was made.
    cols = sqlite3_data_count(stmt);
    for (int c = 0; c < cols; ++c) {
      // Offsets rather than pointers are kept because cells_ may reallocate as it grows.
      Cell cell{cells_.size(), 0, false};
      if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
        // The same text SQLite gives, without its conversion inside the
        // statement's memory.
        append_decimal(&cells_, sqlite3_column_int64(stmt, c));
        cell.len = cells_.size() - cell.off;
      } else {
        const unsigned char* text = sqlite3_column_text(stmt, c);
        // sqlite3_column_text returns null only for an SQL NULL, which result_field() reports as a
        // null pointer.
        cell.null = text == nullptr;
        if (text != nullptr) {
          cell.len = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
          cells_.append(reinterpret_cast<const char*>(text), cell.len);
        }
      }
      // Each cell is NUL-terminated, so result_field() can hand out a C string; len excludes the
      // terminator.
      cells_.push_back('\0');
      cell_index_.push_back(cell);
    }
    ++rows_;
  }
  if (rc != SQLITE_DONE) {
    fail("step", query);
    // A failure partway through drops the rows already copied, so no partial result is left.
    clear_result();
    return -1;
  }
  // With no rows, no column count is ever read, so the result has 0 columns.
  cols_ = rows_ > 0 ? cols : 0;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "%d rows from: %s", rows_, query);
  return 0;
}

// Example: "SELECT a FROM t WHERE id = 42 AND n = 'x'" gives the shape "SELECT a FROM t WHERE id =
// ? AND n = ?", an integer param 42 and a text param x. "LIMIT 10" keeps its number, because it
// follows a word and not an operator.
bool SQLiteImplementation::parameterize(const char* query) {
  shape_.clear();
  params_.clear();
  literals_.clear();
  const char* p = query;
  bool value_pos = false;  // the last token was an operator before a value
  bool first = true;
  while (*p != '\0') {
    const char* start = p;
    const char c = *p;
    // Blanks do not change value_pos, so in "id =  42" the 42 still follows "=".
    if (is_blank(c)) {
      while (is_blank(*p)) ++p;
    } else if (c == '-' && p[1] == '-') {
      while (*p != '\0' && *p != '\n') ++p;
    } else if (c == '/' && p[1] == '*') {
      const char* e = strstr(p + 2, "*/");
      if (e == nullptr) return false;
      p = e + 2;
    } else if (first) {
      // The statement's first word decides whether it takes part.
      while (is_ident_char(*p)) ++p;
      const size_t n = static_cast<size_t>(p - start);
      if (!same_word(start, n, "INSERT") && !same_word(start, n, "SELECT") &&
          !same_word(start, n, "UPDATE") && !same_word(start, n, "DELETE")) {
        return false;
      }
      first = false;
      value_pos = false;
    } else if (c == '\'' && !value_pos) {
      return false;  // a string where a name may stand: left to SQLite
    } else if (c == '\'') {
      const size_t off = literals_.size();
      // Doubled quotes are undone while copying: 'it''s' stores it's in literals_.
      for (++p;;) {
        const char* q = strchr(p, '\'');
        if (q == nullptr) return false;
        literals_.append(p, static_cast<size_t>(q - p));
        if (q[1] != '\'') {
          p = q + 1;
          break;
        }
        literals_.push_back('\'');  // a doubled quote stands for one
        p = q + 2;
      }
      params_.push_back(Param{false, 0, off, literals_.size() - off});
      shape_.push_back('?');
      value_pos = false;
      // continue skips the copy to shape_ at the bottom, so the literal is replaced by the '?'
      // alone.
      continue;
    } else if (c == '"' || c == '`' || c == '[') {
      const char end = c == '[' ? ']' : c;
      // Inside "..." and `...` a doubled closing quote stays part of the name; ']' has no such
      // escape.
      for (++p;; ++p) {
        if (*p == '\0') return false;
        if (*p == end) {
          if (end == ']' || p[1] != end) break;
          ++p;
        }
      }
      ++p;
      value_pos = false;
    } else if (is_digit(c) || (c == '.' && is_digit(p[1])) ||
               (c == '-' && is_digit(p[1]) && value_pos)) {
      const bool negative = c == '-';
      if (negative) ++p;
      const char* digits = p;
      while (is_digit(*p)) ++p;
      // A digit run followed by a letter or '.' (as in 1.5, 1e5 or 0x1F) is not a plain integer
      // and is copied as text.
      const bool plain = !is_ident_char(*p) && *p != '.';
      int64_t v;
      // An integer out of int64_t range fails to_int64 and stays as text, so SQLite reads it as it
      // would have.
      if (plain && value_pos && to_int64(digits, static_cast<size_t>(p - digits), negative, &v)) {
        params_.push_back(Param{true, v, 0, 0});
        shape_.push_back('?');
        value_pos = false;
        continue;
      }
      // Other numbers stay as they are.
      while (is_ident_char(*p) || *p == '.' ||
             ((*p == '+' || *p == '-') && (p[-1] == 'e' || p[-1] == 'E'))) {
        ++p;
      }
      value_pos = false;
    } else if (is_ident_start(c)) {
      while (is_ident_char(*p)) ++p;
      const size_t n = static_cast<size_t>(p - start);
      // Any statement containing ORDER or GROUP is run as plain text.
      if (same_word(start, n, "ORDER") || same_word(start, n, "GROUP")) return false;
      if (*p == '\'') return false;  // a blob literal X'..'
      value_pos = false;
    } else if (c == '?' || c == ':' || c == '@' || c == '$' || c == ';') {
      return false;  // parameters of its own, or more than one statement
    } else {
      // Two-character operators are taken whole, so the "=" in "<=" is not read as a separate
      // operator.
      static const char* const TWO[] = {"||", "<=", ">=", "<>", "!=", "==", "<<", ">>"};
      size_t n = 1;
      for (const char* t : TWO) {
        if (c == t[0] && p[1] == t[1]) n = 2;
      }
      p += n;
      value_pos = value_follows(start, n);
    }
    shape_.append(start, static_cast<size_t>(p - start));
  }
  // Text parameterizes only when it had a first word, at least one literal and no more than 999 of
  // them.
  return !first && !params_.empty() && params_.size() <= 999;
}

sqlite3_stmt* SQLiteImplementation::cached_statement() {
  auto it = cache_.find(shape_);
  if (it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, shape_.c_str(), static_cast<int>(shape_.size()), &stmt, &tail) !=
          SQLITE_OK ||
      stmt == nullptr || !only_blanks(tail) ||
      sqlite3_bind_parameter_count(stmt) != static_cast<int>(params_.size())) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  // When the cache is full, every entry is finalized and dropped at once before the new one is
  // added.
  if (cache_.size() >= CACHE_SIZE) clear_cache();
  cache_.emplace(shape_, stmt);
  return stmt;
}

void SQLiteImplementation::clear_cache() {
  for (auto& e : cache_) sqlite3_finalize(e.second);
  cache_.clear();
}

const char* SQLiteImplementation::result_field(int row, int field) {
  if (row < 0 || row >= rows_ || field < 0 || field >= cols_) return nullptr;
  // Row-major index into the cells that collect() stored.
  const Cell& c = cell_index_[static_cast<size_t>(row) * static_cast<size_t>(cols_) +
                              static_cast<size_t>(field)];
  return c.null ? nullptr : cells_.data() + c.off;
}

size_t SQLiteImplementation::result_length(int row, int field) {
  if (row < 0 || row >= rows_ || field < 0 || field >= cols_) return 0;
  return cell_index_[static_cast<size_t>(row) * static_cast<size_t>(cols_) +
                     static_cast<size_t>(field)].len;
}

const char* SQLiteImplementation::escape_text(const char* text, size_t len) {
  // NUL bytes become the given expression; the result stays in escaped_ until the next escape_text
  // or escape_bytes call.
  quote_text(text, len, "'||char(0)||'", &escaped_);
  return escaped_.c_str();
}

const char* SQLiteImplementation::escape_bytes(const u_char* buf, size_t len) {
  static const char DIGITS[] = "0123456789abcdef";
  // High nibble first, lowercase: the bytes 0x3A 0xFF become "3aff", and len 0 gives an empty
  // string.
  escaped_.resize(2 * len);
  char* out = &escaped_[0];
  for (size_t i = 0; i < len; ++i) {
    out[2 * i] = DIGITS[buf[i] >> 4];
    out[2 * i + 1] = DIGITS[buf[i] & 0xf];
  }
  return escaped_.c_str();
}

const u_char* SQLiteImplementation::unescape_bytes(const char* text, size_t* len) {
  const size_t tlen = strlen(text);
  *len = 0;
  // Odd-length text cannot be whole bytes; on this and any failure *len stays 0 and the result is
  // null.
  if (tlen % 2 != 0) return nullptr;
  unescaped_.resize(tlen / 2 + 1);  // never empty, so data() is never null
  for (size_t i = 0; i < tlen / 2; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    // Upper and lower case digits are both accepted; any other character fails the whole text.
    if (hi < 0 || lo < 0) return nullptr;
    unescaped_[i] = static_cast<u_char>(hi << 4 | lo);
  }
  *len = tlen / 2;
  return unescaped_.data();
}

}  // namespace nubix
