#include "nubix/serialize/SQLiteImplementation.h"

#include <sqlite3.h>

#include <cstring>

#include "nubix/util/HexString.h"

namespace nubix {

namespace {

// True when only white space and comments remain at p.
bool only_blanks(const char* p) {
  for (;;) {
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == ';') ++p;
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

int SQLiteImplementation::fail(const char* what, const char* query) {
  error_ = db_ != nullptr ? sqlite3_errmsg(db_) : "database not open";
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "%s failed: %s%s%s", what, error_.c_str(), query != nullptr ? " in: " : "",
         query != nullptr ? query : "");
  }
  return -1;
}

int SQLiteImplementation::open(const char* path) {
  close();
  int rc = sqlite3_open_v2(path, &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    error_ = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "cannot open database %s: %s", path, error_.c_str());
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
  clear_result();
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
  clear_result();
  if (db_ == nullptr) return fail("exec_query", query);
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  if (sqlite3_prepare_v2(db_, query, -1, &stmt, &tail) != SQLITE_OK) {
    return fail("prepare", query);
  }
  if (stmt == nullptr) {  // nothing but white space and comments
    return 0;
  }
  if (!only_blanks(tail)) {
    sqlite3_finalize(stmt);
    error_ = "more than one statement";
    if (log_enabled(LOG_ERR)) logf(LOG_ERR, "refused, more than one statement in: %s", query);
    return -1;
  }
  const int cols = sqlite3_column_count(stmt);
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < cols; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      Cell cell{cells_.size(), 0, text == nullptr};
      if (text != nullptr) {
        cell.len = static_cast<size_t>(sqlite3_column_bytes(stmt, c));
        cells_.append(reinterpret_cast<const char*>(text), cell.len);
      }
      cells_.push_back('\0');
      cell_index_.push_back(cell);
    }
    ++rows_;
  }
  if (rc != SQLITE_DONE) {
    fail("step", query);
    sqlite3_finalize(stmt);
    clear_result();
    return -1;
  }
  sqlite3_finalize(stmt);
  cols_ = rows_ > 0 ? cols : 0;
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "%d rows from: %s", rows_, query);
  return 0;
}

const char* SQLiteImplementation::result_field(int row, int field) {
  if (row < 0 || row >= rows_ || field < 0 || field >= cols_) return nullptr;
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
  escaped_.clear();
  escaped_.reserve(len + 8);
  const char* end = text + len;
  for (const char* p = text; p < end; ++p) {
    if (*p == '\'') {
      escaped_.append("''", 2);
    } else if (*p == '\0') {
      escaped_.append("'||char(0)||'");
    } else {
      escaped_.push_back(*p);
    }
  }
  return escaped_.c_str();
}

const char* SQLiteImplementation::escape_bytes(const u_char* buf, size_t len) {
  hex2str(&escaped_, buf, len);
  return escaped_.c_str();
}

const u_char* SQLiteImplementation::unescape_bytes(const char* text, size_t* len) {
  const size_t tlen = strlen(text);
  *len = 0;
  if (tlen % 2 != 0) return nullptr;
  unescaped_.resize(tlen / 2 + 1);  // never empty, so data() is never null
  for (size_t i = 0; i < tlen / 2; ++i) {
    int hi = hex_digit(text[2 * i]);
    int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    unescaped_[i] = static_cast<u_char>(hi << 4 | lo);
  }
  *len = tlen / 2;
  return unescaped_.data();
}

}  // namespace nubix
