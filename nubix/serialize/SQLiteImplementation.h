// SQLiteImplementation: the SQLImplementation on an SQLite database file,
// through the SQLite C API.
//
// exec_query() runs exactly one statement (text after it other than white
// space and comments is refused, so a statement cannot carry a second one)
// and copies the rows it returns into the current result, which then stays
// until the next exec_query() or close().
//
// Statements differ mostly in their values, and preparing a statement costs
// far more than running it. So an INSERT, SELECT, UPDATE or DELETE without
// ORDER BY, GROUP BY or parameters of its own has its integer and string
// literals that stand where a value is expected (after a comparison, "(",
// "," or "||") replaced by parameters; the statement of that shape is
// prepared once, kept in a cache of CACHE_SIZE statements, and run with the
// literals bound as values of the same type, which gives the same result. A
// shape that does not prepare is run as the text it was. Text is escaped by doubling single
// quotes; a NUL byte, which an SQL literal cannot hold, becomes
// "'||char(0)||'", an expression that still stands between the quotes.
// Bytes are written as lowercase hex text (two digits per byte) in columns
// of type BLOB and read back from it.
//
// Ownership of returned texts: see SQLImplementation. The object owns its
// database connection (closed by close() or the destructor) and all the
// storage behind returned pointers. One thread at a time.
#ifndef NUBIX_SERIALIZE_SQLITEIMPLEMENTATION_H
#define NUBIX_SERIALIZE_SQLITEIMPLEMENTATION_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/serialize/SQLImplementation.h"

struct sqlite3;
struct sqlite3_stmt;

namespace nubix {

class SQLiteImplementation : public SQLImplementation, public Logger {
 public:
  static const size_t CACHE_SIZE = 64;

  explicit SQLiteImplementation(const char* logpath = "/nubix/sql/sqlite");
  ~SQLiteImplementation() override;

  SQLiteImplementation(const SQLiteImplementation&) = delete;
  SQLiteImplementation& operator=(const SQLiteImplementation&) = delete;

  // Opens (creating when missing) the database file path; ":memory:" gives
  // a private in-memory database. 0, or -1 with the reason logged and in
  // error_message(). A database open before is closed first.
  int open(const char* path);
  void close();
  bool is_open() const { return db_ != nullptr; }

  int exec_query(const char* query) override;
  int num_tuples() const override { return rows_; }
  int num_fields() const override { return cols_; }
  const char* result_field(int row, int field) override;
  size_t result_length(int row, int field) override;

  const char* binary_datatype() const override { return "BLOB"; }
  using SQLImplementation::escape_text;
  const char* escape_text(const char* text, size_t len) override;
  const char* escape_bytes(const u_char* buf, size_t len) override;
  const u_char* unescape_bytes(const char* text, size_t* len) override;
  const char* error_message() const override { return error_.c_str(); }

 private:
  // One cell of the current result: offset into cells_, length, NULL flag.
  struct Cell {
    size_t off;
    size_t len;
    bool null;
  };

  // A literal taken out of a statement: an integer, or the text of a
  // string (quotes undone) at [off, off + len) of literals_.
  struct Param {
    bool is_int;
    int64_t i;
    size_t off;
    size_t len;
  };

  int fail(const char* what, const char* query);
  void clear_result();
  void clear_cache();
  // Splits query into shape_ and params_; false when it is not a statement
  // whose literals can be parameters.
  bool parameterize(const char* query);
  // The prepared statement of shape_, from the cache or new; null when the
  // shape does not prepare as one statement.
  sqlite3_stmt* cached_statement();
  // Steps stmt to its end and copies its rows; 0 or -1.
  int collect(sqlite3_stmt* stmt, const char* query);

  sqlite3* db_;
  std::string error_;
  std::string escaped_;
  std::vector<u_char> unescaped_;
  // The current result: rows_ x cols_ cells, row by row; the texts are kept
  // one after another, each followed by a NUL, in cells_.
  int rows_;
  int cols_;
  std::vector<Cell> cell_index_;
  std::string cells_;
  // Statement shapes and their prepared statements; the literals of the
  // statement being run.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::string shape_;
  std::vector<Param> params_;
  std::string literals_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SQLITEIMPLEMENTATION_H
