// The compact binary form of a serializable object and the four classes that
// make and read it: Marshal writes an object's fields as bytes, Unmarshal
// fills an object's fields from such bytes, MarshalSize counts the bytes
// Marshal will write, and MarshalCopy copies one object into another through
// the binary form.
//
// Byte format. No tags, names, padding or version: the reader visits the same
// fields in the same order as the writer. Integers are unsigned, most
// significant byte first.
//
//   u_int64_t / u_int32_t / u_int16_t / u_int8_t   8 / 4 / 2 / 1 bytes
//   bool                  1 byte, 1 or 0 (any non-zero byte reads as true)
//   bytes (buf, len)      the len bytes, no length before them
//   BufferCarrier         u_int32_t length (field "<name>.len"), the bytes
//   BufferCarrier + term  the bytes up to and including the first terminator
//   std::string           u_int32_t length (same name), the bytes, no NUL
//   nested object         its fields, no framing
//   signed, char forms    as the unsigned / u_char form of the same width
//   InAddrPtr             the address word as a u_int32_t (as stored)
//   USE_CRC trailer       u_int32_t "crc": CRC32 of every byte before it
//
// With a log path set on the action (set_log()), every field is logged under
// it at LOG_DEBUG. Unmarshalled counted buffers point into the input and are
// valid only as long as it is; nothing is allocated from a length read from
// the input. Each action object serves one action() call on one thread.
#ifndef NUBIX_SERIALIZE_MARSHALSERIALIZE_H
#define NUBIX_SERIALIZE_MARSHALSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/serialize/BufferedSerializeAction.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

// Sizes of the fixed-width fields of the binary form.
struct MarshalFormat {
  static const size_t U64_SIZE = 8;
  static const size_t U32_SIZE = 4;
  static const size_t U16_SIZE = 2;
  static const size_t U8_SIZE = 1;
  static const size_t BOOL_SIZE = 1;
  static const size_t LENGTH_SIZE = 4;  // before counted buffers and strings
  static const size_t CRC_SIZE = 4;     // the USE_CRC trailer
};

class Marshal : public BufferedSerializeAction {
 public:
  // Writes into length bytes at buf; too short an array fails the action and
  // leaves a prefix of the form written.
  Marshal(context_t context, u_char* buf, size_t length, int options = 0)
      : BufferedSerializeAction(MARSHAL, context, buf, length, options) {}
  // Writes into buf, emptied first; never short.
  Marshal(context_t context, ExpandableBuffer* buf, int options = 0);
  ~Marshal() override;

  using BufferedSerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  void end_action() override;
  void process(const char* name, SerializableObject* obj) override;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  // The carrier must hold a terminator: within len() when len() is set, else
  // somewhere after buf() (a C string). Sets the carrier's length to the
  // bytes written, terminator included.
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;
  // The signed forms write as the unsigned ones, without the base class's
  // second dispatch.
  void process(const char* name, int64_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  using BufferedSerializeAction::process;

 private:
  // True when size bytes go on the inline way: room to spare in a fixed
  // array, no error, no field log.
  bool quick(size_t size) const { return log_ == nullptr && has_room(size); }
  // A fixed-width form (the unsigned integers and bool): its bytes stored
  // inline when quick(), else put(), the whole way: slice, bytes, field line.
  template <typename T>
  void put_fixed(const char* name, T v);
  template <typename T>
  void put(const char* name, T v);
  // Stores a u_int32_t length and the len bytes at bp in one slice; requires
  // quick() of both.
  void put_counted_quick(const void* bp, size_t len);
  // The same in one slice of a growable buffer when no field log is wanted;
  // false (nothing written) otherwise.
  bool put_counted_growable(const void* bp, size_t len);
  // The whole way of the counted forms: the length as a field, then the
  // bytes.
  void put_carrier(const char* name, BufferCarrier<unsigned char>* carrier);
  void put_string(const char* name, std::string* s);
};

class Unmarshal : public BufferedSerializeAction {
 public:
  // Reads from length bytes at buf, which must outlive the fields that point
  // into it. With USE_CRC, length is exactly the marshalled length, trailer
  // included; the trailer is checked before any field is read, and is never
  // read as a field.
  Unmarshal(context_t context, const u_char* buf, size_t length, int options = 0);
  ~Unmarshal() override;

  void begin_action() override;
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
  using BufferedSerializeAction::process;
};

class MarshalSize : public SerializeAction {
 public:
  MarshalSize(context_t context, int options = 0)
      : SerializeAction(INFO, context, options), size_(0) {}
  ~MarshalSize() override;

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  // Bytes counted so far; after action(), what Marshal writes.
  size_t size() const { return size_; }

  void begin_action() override;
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
  // The signed forms count as the unsigned ones, without the base class's
  // second dispatch.
  void process(const char* name, int64_t* i) override;
  void process(const char* name, int32_t* i) override;
  void process(const char* name, int16_t* i) override;
  void process(const char* name, int8_t* i) override;
  using SerializeAction::process;

 private:
  size_t size_;
};

class MarshalCopy {
 public:
  // Marshals src into buf and unmarshals dst from it; returns the size of
  // the binary form. buf keeps the bytes, and counted buffers of dst point
  // into it. Either step failing is a broken invariant and panics with
  // "error marshalling object".
  static u_int32_t copy(ExpandableBuffer* buf, const SerializableObject* src,
                        SerializableObject* dst);
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_MARSHALSERIALIZE_H
