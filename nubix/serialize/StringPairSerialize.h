// The string-pair actions turn a serializable object into a flat list of
// (field name, value text) pairs and back, or list each field's type. The
// list is the caller's and must outlive the action; nested objects are
// visited in place, so their fields join the same list under their own
// names. One action object serves one action() call, on one thread.
//
//   StringPairSerialize::Marshal    appends (name, value text) per field
//   StringPairSerialize::Info       appends (name, type name) per field
//   StringPairSerialize::Unmarshal  fills each field from the first pair of
//                                   its name; other pairs are ignored
//
// Value texts:
//
//   u_int64_t, int64_t         decimal, "%llu" (int64_t as its unsigned bits)
//   u_int32/16/8_t             decimal, "%u"
//   int32/16/8_t               decimal, "%d"
//   bool                       "TRUE" or "FALSE"
//   std::string                the string itself
//   bytes, BufferCarrier       lowercase hex, two digits per byte
//   BufferCarrier + term       hex of the bytes before the terminator
//
// Type names: "integer" for every integer, "boolean", and "string" for
// strings and every byte form.
//
// Unmarshal reads integers from their leading digits (no digits read as 0,
// as a configuration table may leave a number empty) and bools from the
// first character ("0", "F", "f" or nothing is false; "1", "T", "t" or the
// code 1 is true). A field whose name is missing from the list, or a bool
// it cannot read, is bad input: the action records an error, action()
// returns non-zero, the fields read before keep their new values and the
// others their old ones.
#ifndef NUBIX_SERIALIZE_STRINGPAIRSERIALIZE_H
#define NUBIX_SERIALIZE_STRINGPAIRSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "nubix/serialize/SerializeAction.h"

namespace nubix {

class StringPairSerialize : public SerializeAction {
 public:
  typedef std::vector<std::pair<std::string, std::string> > rep_t;

  static constexpr char TRUE_TEXT[] = "TRUE";
  static constexpr char FALSE_TEXT[] = "FALSE";
  static constexpr char INTEGER_TYPE[] = "integer";
  static constexpr char BOOLEAN_TYPE[] = "boolean";
  static constexpr char STRING_TYPE[] = "string";
  // Where Unmarshal reports bad input.
  static constexpr char LOG_PATH[] = "/sql";

  class Marshal;
  class Info;
  class Unmarshal;

  // action is MARSHAL, UNMARSHAL or INFO; rep is not null.
  StringPairSerialize(action_t action, rep_t* rep, context_t context);
  ~StringPairSerialize() override;

  void begin_action() override {}
  void end_action() override {}

  using SerializeAction::process;
  // Not implemented.
  void process(const char* name, u_char** bp, u_int32_t* lenp, int flags);

 protected:
  rep_t* const rep_;  // the caller's
};

class StringPairSerialize::Marshal : public StringPairSerialize {
 public:
  explicit Marshal(rep_t* rep);
  ~Marshal() override;

  using StringPairSerialize::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  using StringPairSerialize::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, std::string* s) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  // Sets the carrier's length to the bytes before the first terminator,
  // searched as in a C string (a NUL byte also ends the search, and len()
  // is not consulted), or to 0 when there is none.
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;

 private:
  void add(const char* name, std::string value);
};

class StringPairSerialize::Info : public StringPairSerialize {
 public:
  explicit Info(rep_t* rep);
  ~Info() override;

  using StringPairSerialize::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  using StringPairSerialize::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, std::string* s) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;

 private:
  void add(const char* name, const char* type);
};

class StringPairSerialize::Unmarshal : public StringPairSerialize {
 public:
  explicit Unmarshal(rep_t* rep);
  ~Unmarshal() override;

  using StringPairSerialize::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  void process(const char* name, bool* b) override;
  // Decodes min(len, half the text's length) bytes; the rest of bp keeps
  // its bytes.
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, std::string* s) override;
  // The carrier receives a new malloc'd block of half the text's length,
  // with ownership.
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  // As the counted form, with the terminator stored after the bytes and not
  // counted in the carrier's length.
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;

 protected:
  // Index of the first pair named name, or the list's size when none.
  size_t find(const char* name);

 private:
  // The value text of the field's pair, or null (error recorded) when the
  // action failed before or the name is missing.
  const std::string* value(const char* name);
  // Decodes the hex text into a new owned block of half its length, with
  // extra bytes after them.
  u_char* decode_block(const std::string& text, size_t extra, size_t* len);
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_STRINGPAIRSERIALIZE_H
