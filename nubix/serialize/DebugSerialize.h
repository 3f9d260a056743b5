// DebugSerialize writes a readable dump of an object's fields, one line per
// field, into a caller's fixed character array; text that does not fit is
// cut off silently (the array always ends in a NUL once a line was
// written). Byte buffers are shown by address and length, not content.
// The array stays the caller's; one thread.
//
// Lines, in visiting order, not indented:
//
//   u_int64_t, u_int32/16/8_t   "<name>: <decimal>\n"
//   bool                        "<name>: true\n" or "<name>: false\n"
//   std::string                 "<name>: <characters before the first NUL>\n"
//   bytes (buf, len)            "<name>: binary addr=<%p> length=<len>\n"
//   BufferCarrier               the same with the carrier's buffer and length
//   BufferCarrier + term        the same, the length counting the bytes
//                               before the terminator
//   nested object               "<name>: object addr=<%p>\n", then its fields
//   signed forms                as the unsigned form of the same width
#ifndef NUBIX_SERIALIZE_DEBUGSERIALIZE_H
#define NUBIX_SERIALIZE_DEBUGSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/StringAppender.h"

namespace nubix {

class DebugSerialize : public SerializeAction {
 public:
  // The dump goes into the len bytes at buf.
  DebugSerialize(context_t context, char* buf, size_t len);
  ~DebugSerialize() override;

  // Characters written, and those the whole dump needs (more when cut).
  size_t length() const { return buf_.length(); }
  size_t desired_length() const { return buf_.desired_length(); }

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
  StringAppender buf_;
  int indent_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_DEBUGSERIALIZE_H
