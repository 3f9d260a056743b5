// SQL serialization: one object as one row of an SQL table, one column per
// field, in field order.
//
//   SQLTableFormat  the CREATE TABLE statement for the object's type
//   SQLInsert       an INSERT statement with the object's values
//   SQLUpdate       the SET part of an UPDATE statement (the caller appends
//                   the condition through querybuf())
//   SQLExtract      fills the object's fields from row 0 of the current
//                   result of an SQLImplementation
//
// Statement texts, per field type (name is the column, X the text that the
// implementation's escape_text / escape_bytes returns):
//
//   field type            INSERT         UPDATE              column type
//   u_int64_t             '%llu',        name = '%llu',      TEXT
//   u_int32_t             %u,            name = %u,          BIGINT
//   u_int16_t             %u,            name = %u,          INTEGER
//   u_int8_t              %u,            name = %u,          SMALLINT
//   int64_t               %lld,          name = %lld,        BIGINT
//   int32/16/8_t          %d,            name = %d,          as the unsigned width
//   bool                  'TRUE',        name = 'TRUE',      TEXT   (or FALSE)
//   std::string           'X',           name = 'X',         TEXT
//   bytes and carriers    'X',           name = 'X',         binary_datatype()
//
// An u_int64_t is quoted so that values above the largest signed 64-bit
// integer are kept as exact text rather than turned into floating point.
// A carrier with a terminator stores the bytes before its first terminator
// and reads back with the terminator after them, counted in its length.
// Columns of a nested object's fields are named outer field, "__", inner
// field, to any depth, in the table format and in updates alike.
//
// Values reach the text only through the implementation's escaping; table
// and column names are the program's own and are written as they are.
//
// A table of Item objects on SQLite, in a few lines (errors unchecked):
//
//   SQLiteImplementation db;
//   db.open("items.db");
//   SQLTableFormat create("items", &db);  create.action(&item);
//   db.exec_query(create.query());
//   SQLInsert ins("items", &db);          ins.action(&item);
//   db.exec_query(ins.query());
//   db.exec_query("SELECT * FROM items WHERE id = 7");
//   SQLExtract ex(&db);                   ex.action(&item);
//   SQLUpdate up("items", &db);           up.action(&item);
//   up.querybuf()->appendf("WHERE id = %u", item.id);
//   db.exec_query(up.query());
//
// The actions do not own the implementation or the table name (both must
// outlive the action) and serve one action() call each, on one thread. The
// statement text (query()) lives as long as the action.
#ifndef NUBIX_SERIALIZE_SQLSERIALIZE_H
#define NUBIX_SERIALIZE_SQLSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/serialize/SQLImplementation.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

// The common base of the statement builders.
class SQLQuery : public SerializeAction {
 public:
  SQLQuery(action_t type, const char* table_name, SQLImplementation* impl,
           const char* initial_query);

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  // Visits the nested object's fields with its field name added to the
  // column prefix.
  using SerializeAction::process;
  void process(const char* name, SerializableObject* object) override;

  const char* query() const { return query_.c_str(); }
  StringBuffer* querybuf() { return &query_; }

 protected:
  // Makes room for n more characters of the statement, growing it by
  // doubling rather than by each piece.
  void reserve_more(size_t n);

  const char* const table_name_;
  SQLImplementation* const sql_impl_;
  StringBuffer query_;
  StringBuffer column_prefix_;
};

// The value forms that SQLInsert and SQLUpdate share; they differ only in
// what stands around each value.
class SQLValueQuery : public SQLQuery {
 public:
  using SQLQuery::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;
  void process(const char* name, int64_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  void process(const char* name, u_char** bp, size_t* lenp, int flags);

 protected:
  // assignments: "name = value, " (an update) instead of "value,".
  SQLValueQuery(const char* table_name, SQLImplementation* impl, bool assignments)
      : SQLQuery(MARSHAL, table_name, impl, nullptr), assignments_(assignments) {}

 private:
  void begin_value(const char* name);
  void end_value();
  void unsigned_value(const char* name, u_int64_t v);
  void signed_value(const char* name, int64_t v);
  void quoted_value(const char* name, const char* text);

  const bool assignments_;
};

class SQLInsert : public SQLValueQuery {
 public:
  SQLInsert(const char* table_name, SQLImplementation* impl)
      : SQLValueQuery(table_name, impl, false) {}
  void begin_action() override;
  void end_action() override;
};

class SQLUpdate : public SQLValueQuery {
 public:
  SQLUpdate(const char* table_name, SQLImplementation* impl)
      : SQLValueQuery(table_name, impl, true) {}
  void begin_action() override;
  void end_action() override;
};

class SQLTableFormat : public SQLQuery {
 public:
  SQLTableFormat(const char* table_name, SQLImplementation* impl)
      : SQLQuery(INFO, table_name, impl, nullptr) {}

  void begin_action() override;
  void end_action() override;

  using SQLQuery::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;
  void process(const char* name, int64_t* i) override;
  void process(const char* name, u_char** bp, size_t* lenp, int flags);

 private:
  // Appends "<prefix><name> <type>,".
  void append(const char* name, const char* type);
};

// Reads row 0 of the implementation's current result, one column per field
// in field order. A missing (or NULL) column leaves its field unchanged. A
// boolean text other than the known ones, a byte string that does not
// decode or whose length differs from a fixed field's, are errors: logged at
// LOG_ERR on "/sql", the field left unchanged (a fixed field gets at most the
// decoded bytes), and action() fails.
class SQLExtract : public SerializeAction {
 public:
  explicit SQLExtract(SQLImplementation* impl);

  using SerializeAction::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;
  void process(const char* name, int64_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  void process(const char* name, u_char** bp, size_t* lenp, int flags);

 private:
  // The next column's text, or null; moves to the column after it.
  const char* next_field(size_t* len);
  // Reads the next column into an integer field of any width.
  template <typename T>
  void extract_int(T* field);
  // Decodes the next column into a new malloc'd block of extra more bytes
  // than the value; false when the column is missing or does not decode.
  bool next_bytes(const char* name, u_char** buf, size_t* len, size_t extra);

  int field_;
  SQLImplementation* const sql_impl_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SQLSERIALIZE_H
