// SQLImplementation: what the SQL serialization actions need of a database,
// as an interface: running statements, the current query result, quoting
// values for the statement text and the column type of byte strings.
// SQLiteImplementation is the implementation on SQLite.
//
// Ownership and lifetime of returned texts: every pointer returned here
// points into storage that the implementation owns; the caller never frees
// it. The text of escape_text() / escape_bytes() stays valid until the next
// call of either; the bytes of unescape_bytes() until its next call; the
// texts of result_field() until the next exec_query() or close;
// binary_datatype() and error_message() until the object dies (error_message
// changes with the next failure).
//
// One thread at a time per object.
#ifndef NUBIX_SERIALIZE_SQLIMPLEMENTATION_H
#define NUBIX_SERIALIZE_SQLIMPLEMENTATION_H

#include <sys/types.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace nubix {

class SQLImplementation {
 public:
  virtual ~SQLImplementation() {}

  // Runs one statement. When it returns rows they become the current
  // result; any other statement leaves an empty result. 0 on success, -1 on
  // failure (error_message() says why; the result is then empty).
  virtual int exec_query(const char* query) = 0;

  // Rows and columns of the current result.
  virtual int num_tuples() const = 0;
  virtual int num_fields() const = 0;

  // The text of column field of row row of the current result, or null when
  // there is no such cell or it is SQL NULL. The text is NUL-terminated and
  // may hold NUL bytes of its own: result_length() gives its length.
  virtual const char* result_field(int row, int field) = 0;
  virtual size_t result_length(int row, int field) = 0;

  // The column type name for byte strings.
  virtual const char* binary_datatype() const = 0;

  // len bytes of text (NUL bytes included) in a form that stands between
  // single quotes in a statement and means exactly that text.
  virtual const char* escape_text(const char* text, size_t len) = 0;
  const char* escape_text(const char* text) { return escape_text(text, strlen(text)); }

  // len bytes in a form that stands between single quotes in a statement
  // and that unescape_bytes() turns back into exactly those bytes.
  virtual const char* escape_bytes(const u_char* buf, size_t len) = 0;

  // The bytes that text (as escape_bytes() made it) stands for, with their
  // count in *len; null, with *len 0, when the text is not such a form.
  virtual const u_char* unescape_bytes(const char* text, size_t* len) = 0;

  // Why the last failing operation failed.
  virtual const char* error_message() const = 0;

 protected:
  // Replaces *out with len bytes of text, each single quote doubled and
  // each NUL byte (which no SQL literal holds) written as nul_form.
  static void quote_text(const char* text, size_t len, const char* nul_form, std::string* out) {
    out->clear();
    out->reserve(len + 8);
    for (const char* p = text; p < text + len; ++p) {
      if (*p == '\'') {
        out->append("''", 2);
      } else if (*p == '\0') {
        out->append(nul_form);
      } else {
        out->push_back(*p);
      }
    }
  }
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SQLIMPLEMENTATION_H
