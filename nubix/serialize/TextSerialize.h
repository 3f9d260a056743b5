// The text form of a serializable object: TextMarshal writes an object's
// fields as readable lines into an ExpandableBuffer, TextUnmarshal reads
// such text back into an object.
//
// Text format (TextFormat names the pieces), in the order the object's
// serialize() visits its fields; lines are not indented:
//
//   header, once            "# -- text marshal start --\n", then the
//                           caller's comment text unchanged, if any
//   u_int64_t               "<name>: <decimal>\n"
//   u_int32/16/8_t          "<name>: <decimal>\n"
//   bool                    "<name>: true\n" or "<name>: false\n"
//   bytes (buf, len)        "<name>: TextCode\n", then the TextCode block
//                           (TextCode.h) of the len bytes, 40 characters a
//                           line, indented by the nesting depth plus one
//   std::string             the same, of the characters before the first NUL
//   BufferCarrier           the same, of its len() bytes
//   BufferCarrier + term    the same, of the bytes before the terminator
//   nested object           "<name>: SerializableObject\n", then its fields
//   signed forms            as the unsigned form of the same width (two's
//                           complement)
//
// Reading skips every line that begins with "#". A field's line is found by
// name: optional spaces and TABs, then text that begins with the field's
// name, then ":" and one more character before the value. Numbers may be
// decimal, "0x" hexadecimal or leading-zero octal, with optional spaces and
// a sign before them as strtoul takes them; they must fill the rest of
// their line and fit in 64 bits, and are cut to the field's width. A bool
// reads "true" or "fals" from the first four characters of its value. A
// block follows the line of its field and runs to its form feed and the
// newline after it.
//
// Malformed text never stops the process: a missing line, a wrong name, a
// number with no digits or with anything after it, a bad bool, a missing end
// mark, a block that does not decode or has the wrong length for a fixed
// array set the sticky error flag, action() returns non-zero, and the fields
// not yet read keep their values. The reader never reads outside its input
// and allocates only for data the input really holds.
//
// The actions own neither the object nor the buffers. One action object
// serves one action() call, on one thread.
#ifndef NUBIX_SERIALIZE_TEXTSERIALIZE_H
#define NUBIX_SERIALIZE_TEXTSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

struct TextFormat {
  static constexpr char HEADER[] = "# -- text marshal start --\n";
  static constexpr char COMMENT = '#';
  static constexpr char NAME_END = ':';
  static constexpr char SEPARATOR[] = ": ";  // between name and value
  static constexpr char TRUE_TEXT[] = "true";
  static constexpr char FALSE_TEXT[] = "false";
  static constexpr size_t BOOL_CHARS = 4;     // characters of a bool compared
  static constexpr char BLOCK_TAG[] = "TextCode";
  static constexpr char OBJECT_TAG[] = "SerializableObject";
  static constexpr int BLOCK_COLS = 40;       // base64 characters per line
};

class TextMarshal : public SerializeAction {
 public:
  // Appends to buf (not owned, kept for the action's life) the header and
  // then comment, when it is not null. A comment meant to be skipped when
  // reading begins with "#" and ends with a newline.
  TextMarshal(context_t context, ExpandableBuffer* buf, int options = 0,
              const char* comment = nullptr);
  ~TextMarshal() override;

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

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
  // Writes the *len bytes at *buf as fixed bytes are written.
  void process(const char* name, u_char** buf, u_int32_t* len, int flags);

 private:
  // One "<name>: <value>\n" line.
  void line(const char* name, const char* value, size_t value_len);
  void number(const char* name, u_int64_t v);
  void block(const char* name, const void* bytes, size_t len);

  int indent_;
  StringBuffer buf_;  // over the caller's buffer, which it does not own
};

class TextUnmarshal : public SerializeAction {
 public:
  // Reads the length bytes at buf (not owned; they need no NUL after them).
  TextUnmarshal(context_t context, const u_char* buf, size_t length, int options = 0);
  ~TextUnmarshal() override;

  using SerializeAction::process;
  void process(const char* name, SerializableObject* obj) override;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  // The block must decode to exactly len bytes.
  void process(const char* name, u_char* bp, u_int32_t len) override;
  // The carrier receives a new malloc'd block with ownership, or (null, 0,
  // not owned) for no bytes.
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  // As the counted form; the block holds the bytes before the terminator,
  // which is added after them and counted in the carrier's length.
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;
  // Not implemented; returns at once when the action is already in error.
  void process(const char* name, u_char** buf, u_int32_t* len, int flags);

 private:
  // Finds the field's line; returns where its value begins (at most the
  // line's end, *eol), or null with the error flag set.
  const char* field(const char* name, const char** eol);
  bool number(const char* name, u_int64_t* v);
  // Reads the field's line and the block after it, appending its bytes.
  bool block(const char* name, ExpandableBuffer* out);
  bool fail();

  const char* const buf_;
  const size_t length_;
  const char* cur_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_TEXTSERIALIZE_H
