// The key form of a serializable object: KeyMarshal turns an object's fields
// into a printable key (for a table or a directory name), KeyUnmarshal reads
// such a key back.
//
// Key format (KeyFormat names the widths), field after field in visiting
// order, each field followed by the border string when one is given:
//
//   u_int64_t             16 lowercase hex digits, right-aligned, padded on
//                         the left with spaces
//   u_int32/16/8_t        8 / 4 / 2 lowercase hex digits, zero-padded
//   bool                  "1" or "0"
//   bytes (buf, len)      the len bytes as they are
//   BufferCarrier         its length in 8 hex digits, then its bytes
//   BufferCarrier + term  the bytes before the first terminator, written as
//                         a counted buffer (the terminator is not written)
//   std::string           its length in 8 hex digits, then its bytes
//   nested object         its own fields (with their borders), then one
//                         more border
//   signed forms          as the unsigned form of the same width
//
// Numbers sit at fixed positions and a space sorts before every digit, so
// keys of one object type compare in field order, numerically, byte by byte.
// After the key the buffer holds a NUL that is not counted in its length.
//
// Reading skips the border's length after every field without comparing
// it. A key that is too short, or holds anything but hex digits where a
// number is expected (leading spaces only in the 64-bit form), sets the
// sticky error flag: action() returns non-zero and the fields not yet read
// keep their values. The reader never reads outside the key and allocates
// only for bytes the key really holds.
//
// The actions own neither the object nor the buffers. One action object
// serves one action() call, on one thread.
#ifndef NUBIX_SERIALIZE_KEYSERIALIZE_H
#define NUBIX_SERIALIZE_KEYSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

struct KeyFormat {
  static const size_t U64_DIGITS = 16;
  static const size_t U32_DIGITS = 8;
  static const size_t U16_DIGITS = 4;
  static const size_t U8_DIGITS = 2;
  static const size_t BOOL_DIGITS = 1;
  static const size_t LENGTH_DIGITS = 8;  // before counted buffers and strings
  static const char U64_PAD = ' ';
  static const char TRUE_CHAR = '1';
  static const char FALSE_CHAR = '0';
};

class KeyMarshal : public SerializeAction {
 public:
  // Appends to buf (not owned) after what it holds. border (may be null) is
  // kept by pointer and must outlive the action.
  KeyMarshal(ExpandableBuffer* buf, const char* border);
  ~KeyMarshal() override;

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  // Puts a NUL after the key, not counted in the buffer's length.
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
  // Sets the carrier's length to the bytes before the first terminator.
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;

 private:
  // Writes v in digits hex digits, padded on the left with pad.
  void hex(u_int64_t v, size_t digits, char pad);
  void number(u_int64_t v, size_t digits, char pad);
  void bytes(const void* p, size_t len);
  // An 8-digit length, the bytes and the border.
  void counted(const void* p, size_t len);
  void border();

  ExpandableBuffer* const buf_;
  const char* const border_;
  const size_t border_len_;
};

class KeyUnmarshal : public SerializeAction {
 public:
  // Reads the buf_len bytes of key at buf (not owned); only the border's
  // length is used.
  KeyUnmarshal(const char* buf, u_int32_t buf_len, const char* border);
  ~KeyUnmarshal() override;

  using SerializeAction::process;
  void process(const char* name, SerializableObject* obj) override;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  // "1" is true, any other character false; no character left fails.
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  // The carrier must arrive empty; it receives a new malloc'd block with
  // ownership, or (null, 0, not owned) for a length of 0.
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  // As the counted form, plus the terminator after the bytes, counted in the
  // carrier's length.
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;

 private:
  // Reads a number of the given width; false with the error flag set.
  bool hex(size_t digits, bool spaces, u_int64_t* v);
  // Reads an 8-digit length and checks that many bytes remain.
  bool length(u_int32_t* len);
  // Reads a counted buffer into a new owned block, with the terminator
  // after its bytes when one is given.
  void carrier(BufferCarrier<unsigned char>* carrier, const u_char* terminator);
  void border();
  u_int32_t remaining() const { return buf_len_ - cur_; }

  const char* const buf_;
  const u_int32_t buf_len_;
  const u_int32_t border_len_;
  u_int32_t cur_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_KEYSERIALIZE_H
