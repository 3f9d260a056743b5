#include "nubix/storage/FileBackedObjectStream.h"

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/storage/FileBackedObject.h"

namespace nubix {

int FileBackedObjectOutStream::write(const u_char* buf, size_t len) {
  size_t cc = object_->write_bytes(offset_, buf, len);
  offset_ += len;
  ASSERT(cc == len);
  return 0;
}

int FileBackedObjectInStream::read(u_char* buf, size_t len) const {
  size_t cc = object_->read_bytes(offset_, buf, len);
  offset_ += len;
  if (cc != len) {
    // A truncated or damaged file is bad input, not a broken invariant:
    // the action that reads through this stream fails instead.
    if (log_enabled(LOG_WARN, "/st/filebacked")) {
      logf("/st/filebacked", LOG_WARN, "short read of %s at offset %zu: wanted %zu, got %zd",
           object_->filename().c_str(), offset_ - len, len, static_cast<ssize_t>(cc));
    }
    return -1;
  }
  return 0;
}

}  // namespace nubix
