// The two byte-stream interfaces that the stream serialization actions read
// from and write to. Implementations decide where the bytes live (a file-backed
// object, memory, ...); the actions own no stream.
//
// Every operation returns 0 on success and a non-zero value on failure; a
// stream is used by one thread at a time.
#ifndef NUBIX_IO_BYTESTREAM_H
#define NUBIX_IO_BYTESTREAM_H

#include <sys/types.h>

#include <cstddef>

namespace nubix {

// Where a stream serialization action writes its bytes.
class OutByteStream {
 public:
  virtual ~OutByteStream() {}

  // 0 when the stream is ready for writing.
  virtual int begin() = 0;
  // 0 when all len bytes were written.
  virtual int write(const u_char* buf, size_t len) = 0;
  // 0 when the stream was finished.
  virtual int end() = 0;
};

// Where a stream unserialization action reads its bytes from.
class InByteStream {
 public:
  virtual ~InByteStream() {}

  // 0 when the stream is ready for reading.
  virtual int begin() = 0;
  // 0 when exactly len bytes were read into buf; non-zero when the stream
  // could not supply them (end of data, error).
  virtual int read(u_char* buf, size_t len) const = 0;
  // 0 when the stream was finished.
  virtual int end() = 0;
};

}  // namespace nubix

#endif  // NUBIX_IO_BYTESTREAM_H
