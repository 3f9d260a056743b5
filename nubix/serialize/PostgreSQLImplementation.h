// PostgreSQLImplementation: the SQLImplementation on a PostgreSQL server,
// through libpq. One object is one connection.
//
// Statements. exec_query() runs the text of exactly one statement (libpq's
// extended protocol refuses a second one) and keeps its rows, as text, as
// the current result. exec_params() runs a statement with $1..$n
// parameters whose values travel apart from the text, so nothing a value
// holds can change the statement; each statement text is prepared once per
// connection and kept in a cache of CACHE_SIZE statements (the cache goes
// with the connection). Values and results may be text or binary per
// parameter / per result.
//
// Quoting for statement text (the SQL serialization actions): the session
// runs with standard_conforming_strings on, so text is escaped by doubling
// single quotes and nothing else. PostgreSQL text cannot hold a NUL byte:
// a NUL becomes "'||chr(0)||'", which the server refuses, so such a text
// fails its statement instead of being stored cut short. Byte strings are
// of type BYTEA and written in its hex form ("\x" and two lowercase digits
// per byte); the session's bytea_output is hex, so result texts of byte
// columns come back in the same form for unescape_bytes().
//
// Connection settings are libpq keywords (host, port, dbname, user,
// application_name, ...) or one connection URI. A password is never a
// setting: connect() refuses one, and libpq reads it from its password
// file or service file. Neither a setting nor a server message with a
// password is logged.
//
// Loss. When the server goes away, the statement that finds out fails and
// connection_lost() becomes true; nothing reconnects by itself, the owner
// decides when (reconnect() uses the same settings). A transaction the
// loss cut is gone with the server's session.
//
// Ownership of returned texts: see SQLImplementation; result texts stay
// valid until the next statement, reconnect() or close(). The object owns
// its connection. One thread at a time.
#ifndef NUBIX_SERIALIZE_POSTGRESQLIMPLEMENTATION_H
#define NUBIX_SERIALIZE_POSTGRESQLIMPLEMENTATION_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/serialize/SQLImplementation.h"

struct pg_conn;
struct pg_result;

namespace nubix {

class PostgreSQLImplementation : public SQLImplementation, public Logger {
 public:
  static const size_t CACHE_SIZE = 128;

  // libpq connection keywords and their values, in order.
  typedef std::vector<std::pair<std::string, std::string>> Settings;

  explicit PostgreSQLImplementation(const char* logpath = "/nubix/sql/postgresql");
  ~PostgreSQLImplementation() override;

  PostgreSQLImplementation(const PostgreSQLImplementation&) = delete;
  PostgreSQLImplementation& operator=(const PostgreSQLImplementation&) = delete;

  // Connects with settings; a keyword "uri" stands for a connection URI
  // ("postgresql://user@host:port/dbname") whose parts the other keywords
  // may override. 0, or -1 with the reason logged and in error_message():
  // the server cannot be reached or refuses, a keyword is unknown, or a
  // password is given (in a keyword or the URI). A connection open before
  // is closed first.
  int connect(const Settings& settings);
  // Drops the connection and connects again with the last settings: 0 or -1.
  int reconnect();
  void close();
  bool is_open() const { return conn_ != nullptr; }
  // True once a statement found the connection gone (or none is open).
  bool connection_lost() const;
  // True while the session is inside a transaction block (also a failed one).
  bool in_transaction() const;

  int exec_query(const char* query) override;

  // Runs stmt (one statement with parameters $1..$nparams) with the values;
  // lengths and binary (both may be null: NUL-terminated text) give each
  // value's byte count and whether it is binary; a null value is SQL NULL.
  // With binary_result the result's cells are the raw binary forms. 0, or
  // -1 (error_message(), sqlstate()); the rows become the current result.
  int exec_params(const char* stmt, int nparams, const char* const* values, const int* lengths,
                  const int* binary, bool binary_result);

  // Rows the last INSERT, UPDATE or DELETE changed (or a SELECT returned).
  long affected_rows() const;
  // The command tag of the last statement ("COMMIT", "ROLLBACK", ...).
  const char* command_status() const;
  // The five-character SQLSTATE of the last failure ("" when the server sent
  // none, as when the connection broke).
  const char* sqlstate() const { return sqlstate_; }

  int num_tuples() const override;
  int num_fields() const override;
  const char* result_field(int row, int field) override;
  size_t result_length(int row, int field) override;

  const char* binary_datatype() const override { return "BYTEA"; }
  using SQLImplementation::escape_text;
  const char* escape_text(const char* text, size_t len) override;
  const char* escape_bytes(const u_char* buf, size_t len) override;
  const u_char* unescape_bytes(const char* text, size_t* len) override;
  const char* error_message() const override { return error_.c_str(); }

  // The identifier ident quoted for statement text (double quotes, inner
  // ones doubled); an empty result when ident cannot be an identifier.
  static std::string quote_identifier(const std::string& ident);

 private:
  int open_connection();
  int fail(const char* what, const char* stmt);
  // Takes res as the current result: 0 when it reports success, else -1.
  int take_result(pg_result* res, const char* what, const char* stmt);
  void clear_result();
  // The name of stmt's prepared statement, prepared now when it is not
  // cached; null on failure.
  const char* prepared(const char* stmt, int nparams);

  pg_conn* conn_;
  pg_result* res_;
  Settings settings_;
  std::string error_;
  char sqlstate_[6];
  std::string escaped_;
  std::vector<u_char> unescaped_;
  // Statement text to the name it was prepared under on this connection.
  std::unordered_map<std::string, std::string> cache_;
  // The same found by the address of the caller's text, as callers run one
  // string again and again; the text is compared too, so an address reused
  // for another statement never finds the wrong one.
  struct Known {
    std::string text;
    const std::string* name;  // in cache_
  };
  std::unordered_map<const char*, Known> by_address_;
  unsigned long next_stmt_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_POSTGRESQLIMPLEMENTATION_H
