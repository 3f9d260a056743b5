// SQLiteImplementation: the SQLImplementation on an SQLite database file,
// through the SQLite C API.
//
// exec_query() runs exactly one statement (text after it other than white
// space and comments is refused, so a statement cannot carry a second one)
// and copies the rows it returns into the current result, which then stays
// until the next exec_query() or close(). Text is escaped by doubling single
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
#include <string>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/serialize/SQLImplementation.h"

struct sqlite3;

namespace nubix {

class SQLiteImplementation : public SQLImplementation, public Logger {
 public:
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

  int fail(const char* what, const char* query);
  void clear_result();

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
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SQLITEIMPLEMENTATION_H
