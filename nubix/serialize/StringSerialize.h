// StringSerialize renders an object's fields as one line of text: the
// values separated by spaces (or dots), optionally each preceded by its
// field name and its type name, or only the names and types (a schema).
// It only reads the object; it owns the text it builds. One thread.
//
// Line format, per field in visiting order (sep is " ", or "." with
// DOT_SEPARATED; the separator after the last item is removed):
//
//   [<name> sep] [<type name> sep] [<value> sep]
//
// with the name under INCLUDE_NAME, the type name under INCLUDE_TYPE and
// the value unless SCHEMA_ONLY. Values: integers in decimal, bool as "true"
// or "false", bytes, strings and counted buffers as their raw bytes, a
// terminated buffer as the bytes before its terminator. A nested object adds
// nothing of its own: its fields follow in place. Signed fields appear as
// the unsigned field of the same width (two's complement).
#ifndef NUBIX_SERIALIZE_STRINGSERIALIZE_H
#define NUBIX_SERIALIZE_STRINGSERIALIZE_H

#include <sys/types.h>

#include <string>

#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

class StringSerialize : public SerializeAction {
 public:
  enum {
    INCLUDE_NAME = 1,   // each field is preceded by its name
    INCLUDE_TYPE = 2,   // each field is preceded by its type name
    SCHEMA_ONLY = 4,    // names and types only, no values
    DOT_SEPARATED = 8,  // "." instead of " " between items
  };

  // Type names by field form.
  static constexpr char U64_TYPE[] = "u_int64_t";
  static constexpr char U32_TYPE[] = "u_int32_t";
  static constexpr char U16_TYPE[] = "u_int16_t";
  static constexpr char U8_TYPE[] = "u_int8_t";
  static constexpr char BOOL_TYPE[] = "bool";
  static constexpr char BYTES_TYPE[] = "char_buf";          // fixed bytes
  static constexpr char STRING_TYPE[] = "string";
  static constexpr char CARRIER_TYPE[] = "char_buf_var";    // both carrier forms

  StringSerialize(context_t context, int options);
  ~StringSerialize() override;

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  // The text, after action().
  const StringBuffer& buf() const { return buf_; }

  // Removes the separator after the last item.
  void end_action() override;

  using SerializeAction::process;
  void process(const char* name, SerializableObject* obj) override;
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

 private:
  // Writes the name and type name the options ask for; false when the value
  // is to be left out.
  bool preamble(const char* name, const char* type);
  void number(const char* name, const char* type, u_int64_t v);
  void bytes(const char* name, const char* type, const void* p, size_t len);

  StringBuffer buf_;
  const char sep_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_STRINGSERIALIZE_H
