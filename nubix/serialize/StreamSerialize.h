// Stream serialization: StreamSerialize writes an object's fields straight to
// an OutByteStream and StreamUnserialize reads them back from an
// InByteStream, field by field, with no buffer for the whole object.
//
// Byte format: the marshalled binary form (integers most significant byte
// first, bool one byte, fixed bytes as they are, counted buffers and strings
// as a 4-byte length followed by the bytes, nested objects inline), except
// that a terminated buffer is written as a counted buffer (length includes
// the terminator) and there is never a CRC trailer. Length fields are visited
// under the field's name with ".len" appended.
//
// The actions do not own their stream. One action object serves one action()
// call, on one thread. Stream failures, and lengths the input cannot satisfy,
// set the sticky error flag so that action() returns non-zero.
#ifndef NUBIX_SERIALIZE_STREAMSERIALIZE_H
#define NUBIX_SERIALIZE_STREAMSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/io/ByteStream.h"
#include "nubix/serialize/SerializeAction.h"

namespace nubix {

class StreamSerialize : public SerializeAction {
 public:
  StreamSerialize(OutByteStream* stream, Serialize::context_t context);

  using SerializeAction::action;
  // The const entry point: the object is only read.
  int action(const SerializableObject* obj) {
    return SerializeAction::action(const_cast<SerializableObject*>(obj));
  }

  void begin_action() override;
  void end_action() override;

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

  ~StreamSerialize() override;

 private:
  // One write of len bytes; a failure sets the error flag.
  void write(const u_char* buf, size_t len);

  OutByteStream* const stream_;  // not owned
};

class StreamUnserialize : public SerializeAction {
 public:
  StreamUnserialize(InByteStream* stream, Serialize::context_t context);

  void begin_action() override;
  void end_action() override;

  using SerializeAction::process;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  // On success the carrier owns a malloc'd block of the stored length (null
  // and 0 for an empty buffer).
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  // Read as a counted buffer; the block must end with the terminator (the
  // error flag is set otherwise, and the carrier keeps its value).
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;

  ~StreamUnserialize() override;

  // Counted data is read in pieces of at most this many bytes, growing the
  // destination block as the pieces arrive, so that a damaged length field
  // cannot make the action allocate much more than the stream really holds.
  static constexpr size_t READ_PIECE = 64 * 1024;

 private:
  // One read of len bytes; a failure sets the error flag. Returns !error().
  bool read(u_char* buf, size_t len);
  // Reads len bytes into a new malloc'd block (null for len 0); null with
  // the error flag set when the stream or the allocation fails.
  u_char* read_block(size_t len);

  InByteStream* const stream_;  // not owned
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_STREAMSERIALIZE_H
