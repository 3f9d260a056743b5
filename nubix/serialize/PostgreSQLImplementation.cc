/*
 * Wraps one libpq connection. connect() checks the settings and refuses any password.
 * open_connection() opens the session, routes server notices to the log and applies the session
 * settings, and reconnect() repeats this from the stored settings. Statements run either as plain
 * text through exec_query() or through exec_params(), which prepares each statement text once and
 * caches its name for the life of the session. Results pass through take_result(), which keeps a
 * success in res_ for the row and field accessors until the next call, and records the message and
 * SQLSTATE of a failure. The escape helpers return pointers into member buffers that the next call
 * of the same kind overwrites.
 */
#include "nubix/serialize/PostgreSQLImplementation.h"

#include <libpq-fe.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "nubix/util/HexString.h"

namespace nubix {

namespace {

// Settings every session needs for the quoting described in the header.
const char SESSION_SETUP[] = "SET standard_conforming_strings = on; SET bytea_output = hex";

// Parses a connection URI with libpq and reports whether it holds a non-empty password; on a parse
// failure it sets *error and returns false, so the caller must test *error as well as the result.
bool has_password(const char* uri, std::string* error) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(uri, &err);
  if (opts == nullptr) {
    *error = err != nullptr ? err : "connection URI does not parse";
    PQfreemem(err);
    return false;
  }
  bool found = false;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (strcmp(o->keyword, "password") == 0 && o->val != nullptr && o->val[0] != '\0') found = true;
  }
  PQconninfoFree(opts);
  return found;
}

// Settings shown in log lines: the URI's own text never holds a password
// (connect refuses those), so every setting can be shown.
std::string describe(const PostgreSQLImplementation::Settings& settings) {
  std::string out;
  for (const auto& s : settings) {
    if (!out.empty()) out += ' ';
    out += s.first + "=" + s.second;
  }
  return out;
}

// The server's notices and warnings go to the log, not to stderr.
void log_notice(void* arg, const char* message) {
  // arg is the Logger given to PQsetNoticeProcessor in open_connection; the level is checked
  // before any formatting.
  const Logger* self = static_cast<const Logger*>(arg);
  if (!self->log_enabled(LOG_NOTICE)) return;
  size_t len = strlen(message);
  while (len > 0 && message[len - 1] == '\n') --len;
  self->logf(LOG_NOTICE, "server says: %.*s", static_cast<int>(len), message);
}

// Trims trailing newlines and spaces from libpq's error text before it is stored or logged.
void chomp(std::string* s) {
  while (!s->empty() && (s->back() == '\n' || s->back() == ' ')) s->pop_back();
}

}  // namespace

PostgreSQLImplementation::PostgreSQLImplementation(const char* logpath)
    : Logger("PostgreSQLImplementation", "%s", logpath),
      conn_(nullptr),
      res_(nullptr),
      sqlstate_(),
      next_stmt_(0) {}

PostgreSQLImplementation::~PostgreSQLImplementation() { close(); }

// Drops any earlier connection first. It then refuses a "password" key, or a "uri" whose parsed
// parts hold a password, before anything is sent; a refused set is cleared so reconnect() cannot
// reuse it.
int PostgreSQLImplementation::connect(const Settings& settings) {
  close();
  settings_ = settings;
  for (const auto& s : settings_) {
    bool refused = s.first == "password";
    if (s.first == "uri") {
      std::string parse_error;
      refused = has_password(s.second.c_str(), &parse_error);
      // A URI that does not parse fails here, and the settings stay stored.
      if (!parse_error.empty()) {
        error_ = parse_error;
        chomp(&error_);
        if (log_enabled(LOG_ERR)) logf(LOG_ERR, "bad connection URI: %s", error_.c_str());
        return -1;
      }
    }
    if (refused) {
      error_ = "a password is not taken from the settings; put it in the password file";
      if (log_enabled(LOG_ERR)) logf(LOG_ERR, "connection refused: %s", error_.c_str());
      settings_.clear();
      return -1;
    }
  }
  return open_connection();
}

int PostgreSQLImplementation::open_connection() {
  // A URI goes first as an expanded dbname; the keywords after it override
  // its parts.
  std::vector<const char*> keys, values;
  for (const auto& s : settings_) {
    if (s.first != "uri") continue;
    keys.push_back("dbname");
    values.push_back(s.second.c_str());
  }
  // With expand_dbname set to 1, libpq reads the first dbname value as a connection string; with
  // no URI, every dbname is taken as a plain name.
  const int expand = keys.empty() ? 0 : 1;
  for (const auto& s : settings_) {
    if (s.first == "uri") continue;
    keys.push_back(s.first.c_str());
    values.push_back(s.second.c_str());
  }
  // libpq reads both arrays up to the null key.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  conn_ = PQconnectdbParams(keys.data(), values.data(), expand);
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) {
    error_ = conn_ != nullptr ? PQerrorMessage(conn_) : "out of memory";
    chomp(&error_);
    if (log_enabled(LOG_ERR)) {
      logf(LOG_ERR, "cannot connect to %s: %s", describe(settings_).c_str(), error_.c_str());
    }
    // PQfinish also frees a connection that failed to open; conn_ is then reset so that close()
    // does not free it a second time.
    PQfinish(conn_);
    conn_ = nullptr;
    return -1;
  }
  // From here on, notices go to this object's log; close() ends the connection in the destructor,
  // before the pointer goes stale.
  PQsetNoticeProcessor(conn_, log_notice, static_cast<Logger*>(this));
  // The session settings are applied on every new connection, reconnects included, since they do
  // not carry over from one server session to another.
  if (take_result(PQexec(conn_, SESSION_SETUP), "session set-up", SESSION_SETUP) != 0) {
    close();
    return -1;
  }
  clear_result();
  if (log_enabled(LOG_DEBUG)) logf(LOG_DEBUG, "connected to %s", describe(settings_).c_str());
  return 0;
}

int PostgreSQLImplementation::reconnect() {
  close();
  // Settings are empty before the first connect and after a refused one.
  if (settings_.empty()) {
    error_ = "never connected";
    return -1;
  }
  if (log_enabled(LOG_NOTICE)) logf(LOG_NOTICE, "reconnecting to %s", describe(settings_).c_str());
  return open_connection();
}

// Prepared statements belong to the server session, so both caches are dropped along with the
// result before the connection goes; a later connection prepares its statements again.
void PostgreSQLImplementation::close() {
  clear_result();
  cache_.clear();
  by_address_.clear();
  if (conn_ == nullptr) return;
  PQfinish(conn_);
  conn_ = nullptr;
}

bool PostgreSQLImplementation::connection_lost() const {
  return conn_ == nullptr || PQstatus(conn_) == CONNECTION_BAD;
}

bool PostgreSQLImplementation::in_transaction() const {
  if (conn_ == nullptr) return false;
  PGTransactionStatusType t = PQtransactionStatus(conn_);
  // A failed transaction (INERROR) still counts, since it stays open until it is rolled back;
  // ACTIVE means a command is in progress.
  return t == PQTRANS_INTRANS || t == PQTRANS_INERROR || t == PQTRANS_ACTIVE;
}

void PostgreSQLImplementation::clear_result() {
  if (res_ != nullptr) PQclear(res_);
  res_ = nullptr;
}

int PostgreSQLImplementation::fail(const char* what, const char* stmt) {
  if (log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "%s failed: %s%s%s", what, error_.c_str(), stmt != nullptr ? " in: " : "",
         stmt != nullptr ? stmt : "");
  }
  return -1;
}

// Takes ownership of res. On success it becomes res_, which the accessors read until the next call
// clears it; otherwise it is freed once its message and SQLSTATE are copied. A null res counts as
// a fatal error, with its text taken from the connection.
int PostgreSQLImplementation::take_result(pg_result* res, const char* what, const char* stmt) {
  clear_result();
  sqlstate_[0] = '\0';
  ExecStatusType st = res != nullptr ? PQresultStatus(res) : PGRES_FATAL_ERROR;
  if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
    res_ = res;
    return 0;
  }
  error_ = res != nullptr ? PQresultErrorMessage(res) : "";
  if (error_.empty()) error_ = PQerrorMessage(conn_);
  chomp(&error_);
  const char* state = res != nullptr ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  if (state != nullptr) {
    // Copies at most sizeof(sqlstate_) - 1 characters and then terminates, so a longer state is
    // cut rather than overrunning the array.
    strncpy(sqlstate_, state, sizeof(sqlstate_) - 1);
    sqlstate_[sizeof(sqlstate_) - 1] = '\0';
  }
  if (res != nullptr) PQclear(res);
  return fail(what, stmt);
}

int PostgreSQLImplementation::exec_query(const char* query) {
  clear_result();
  if (conn_ == nullptr) {
    error_ = "not connected";
    return fail("exec_query", query);
  }
  // PQexecParams with no parameters sends the text through the extended protocol, which takes only
  // one statement per call.
  return take_result(PQexecParams(conn_, query, 0, nullptr, nullptr, nullptr, nullptr, 0),
                     "exec_query", query);
}

// Returns the server-side name of the prepared statement for stmt, preparing it on first use.
// by_address_ lets a statement passed again at the same address skip the text lookup, but only
// while the recorded text still matches.
const char* PostgreSQLImplementation::prepared(const char* stmt, int nparams) {
  auto known = by_address_.find(stmt);
  if (known != by_address_.end() && known->second.text == stmt) return known->second.name->c_str();
  auto it = cache_.find(stmt);
  if (it == cache_.end()) {
    // When the cache is full, DEALLOCATE ALL drops every prepared statement of the session, so
    // both maps are emptied and each statement is prepared again on its next use.
    if (cache_.size() >= CACHE_SIZE) {
      if (take_result(PQexec(conn_, "DEALLOCATE ALL"), "deallocate", nullptr) != 0) return nullptr;
      cache_.clear();
      by_address_.clear();
    }
    // next_stmt_ is never reset, so names stay distinct across deallocations and reconnects:
    // nubix_1, nubix_2 and so on.
    std::string name = "nubix_" + std::to_string(++next_stmt_);
    if (take_result(PQprepare(conn_, name.c_str(), stmt, nparams, nullptr), "prepare", stmt) !=
        0) {
      return nullptr;
    }
    clear_result();
    it = cache_.emplace(stmt, name).first;
  }
  if (by_address_.size() >= 4 * CACHE_SIZE) by_address_.clear();  // texts long gone
  by_address_[stmt] = Known{stmt, &it->second};
  return it->second.c_str();
}

int PostgreSQLImplementation::exec_params(const char* stmt, int nparams, const char* const* values,
                                          const int* lengths, const int* binary,
                                          bool binary_result) {
  clear_result();
  if (conn_ == nullptr) {
    error_ = "not connected";
    sqlstate_[0] = '\0';
    return fail("exec_params", stmt);
  }
  // A null name means preparing failed, and take_result has already recorded and logged the error.
  const char* name = prepared(stmt, nparams);
  if (name == nullptr) return -1;
  // binary_result asks libpq for results in binary format (1) instead of text (0).
  return take_result(PQexecPrepared(conn_, name, nparams, values, lengths, binary,
                                    binary_result ? 1 : 0),
                     "statement", stmt);
}

long PostgreSQLImplementation::affected_rows() const {
  // PQcmdTuples gives an empty string for commands that carry no row count, and atol turns that
  // into 0.
  return res_ != nullptr ? atol(PQcmdTuples(res_)) : 0;
}

const char* PostgreSQLImplementation::command_status() const {
  return res_ != nullptr ? PQcmdStatus(res_) : "";
}

int PostgreSQLImplementation::num_tuples() const { return res_ != nullptr ? PQntuples(res_) : 0; }

int PostgreSQLImplementation::num_fields() const { return res_ != nullptr ? PQnfields(res_) : 0; }

const char* PostgreSQLImplementation::result_field(int row, int field) {
  // Out-of-range indexes and SQL NULL both give nullptr, so a caller cannot tell them apart here;
  // result_length gives 0 for both.
  if (row < 0 || row >= num_tuples() || field < 0 || field >= num_fields()) return nullptr;
  if (PQgetisnull(res_, row, field)) return nullptr;
  return PQgetvalue(res_, row, field);
}

size_t PostgreSQLImplementation::result_length(int row, int field) {
  if (result_field(row, field) == nullptr) return 0;
  return static_cast<size_t>(PQgetlength(res_, row, field));
}

const char* PostgreSQLImplementation::escape_text(const char* text, size_t len) {
  // The result lives in escaped_, which escape_bytes shares, and stays valid only until the next
  // escape call.
  quote_text(text, len, "'||chr(0)||'", &escaped_);
  return escaped_.c_str();
}

const char* PostgreSQLImplementation::escape_bytes(const u_char* buf, size_t len) {
  hex2str(&escaped_, buf, len);
  // Puts a backslash and x before the hex digits, the bytea hex input form; with
  // standard_conforming_strings on, the backslash needs no doubling inside a quoted literal.
  escaped_.insert(0, "\\x");
  return escaped_.c_str();
}

const u_char* PostgreSQLImplementation::unescape_bytes(const char* text, size_t* len) {
  *len = 0;
  const size_t tlen = strlen(text);
  // Only the hex form is accepted: a backslash, x, then an even number of hex digits. "\x0aff" has
  // length 6 and gives 2 bytes, while an odd length or any other character gives nullptr.
  if (tlen < 2 || text[0] != '\\' || text[1] != 'x' || tlen % 2 != 0) return nullptr;
  for (size_t i = 2; i < tlen; ++i) {
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return nullptr;
  }
  size_t n = 0;
  unsigned char* bytes = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &n);
  if (bytes == nullptr) return nullptr;
  unescaped_.assign(bytes, bytes + n);
  unescaped_.push_back(0);  // never empty, so data() is never null
  PQfreemem(bytes);
  *len = n;
  return unescaped_.data();
}

std::string PostgreSQLImplementation::quote_identifier(const std::string& ident) {
  // An empty name, an embedded NUL or a name over 63 bytes (the server's default identifier limit)
  // gives an empty string instead of a quoted name.
  if (ident.empty() || ident.find('\0') != std::string::npos || ident.size() > 63) return "";
  std::string out = "\"";
  for (char c : ident) {
    // Embedded double quotes are doubled, so a"b becomes "a""b".
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace nubix
