// Byte streams over a FileBackedObject: FileBackedObjectOutStream writes and
// FileBackedObjectInStream reads consecutive bytes of one object's file,
// starting at a given offset. FileBackedObject::serialize / unserialize run
// the stream serialization actions over them.
//
// The streams do not own the object, which must outlive them; one thread at
// a time (the object's own lock guards each byte operation).
#ifndef NUBIX_STORAGE_FILEBACKEDOBJECTSTREAM_H
#define NUBIX_STORAGE_FILEBACKEDOBJECTSTREAM_H

#include <sys/types.h>

#include <cstddef>

#include "nubix/io/ByteStream.h"

namespace nubix {

class FileBackedObject;

class FileBackedObjectOutStream : public OutByteStream {
 public:
  FileBackedObjectOutStream(FileBackedObject* obj, size_t offset)
      : object_(obj), offset_(offset) {}

  int begin() override { return 0; }
  // Writes len bytes at the offset and advances it; a short write is fatal
  // (FileBackedObject::write_bytes). Returns 0.
  int write(const u_char* buf, size_t len) override;
  int end() override { return 0; }

  size_t offset() const { return offset_; }

 private:
  FileBackedObject* const object_;  // not owned
  size_t offset_;
};

class FileBackedObjectInStream : public InByteStream {
 public:
  FileBackedObjectInStream(FileBackedObject* obj, size_t offset)
      : object_(obj), offset_(offset) {}

  int begin() override { return 0; }
  // Reads len bytes at the offset and advances it by len. Returns 0, or -1
  // when the file could not supply all len bytes (too short, read error).
  int read(u_char* buf, size_t len) const override;
  int end() override { return 0; }

  size_t offset() const { return offset_; }

 private:
  FileBackedObject* const object_;  // not owned
  mutable size_t offset_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_FILEBACKEDOBJECTSTREAM_H
