// File helpers used by the storage classes: the file-copy engine (a whole
// file, between descriptors, or between any two ends that read and write),
// the install step that puts a finished sibling file in place, a directory
// sync, and StatFormat, which prints a stat record into a log line through
// the "*%p" conversion.
//
// Stateless static functions; any thread may call them.
#ifndef NUBIX_UTIL_FILEUTILS_H
#define NUBIX_UTIL_FILEUTILS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>

#include "nubix/debug/Formatter.h"

namespace nubix {

class FileUtils {
 public:
  // Copies the whole file src into the new file dst, created write-only,
  // exclusively, with mode 0644. The kernel's copy calls (copy_file_range,
  // then sendfile) are used where they work, read/write otherwise. Returns 0,
  // or -1 with errno set; on failure a dst created here is removed again.
  static int fast_copy(const char* src, const char* dst);
  static int fast_copy(const std::string& src, const std::string& dst) {
    return fast_copy(src.c_str(), dst.c_str());
  }

  // Copies the whole file src to dst so that dst appears complete or not at
  // all, even when the process dies part-way: the copy goes into the sibling
  // tmp (a tmp left by an earlier run is removed first), which is synced and
  // then installed at dst (see install()). Returns 0, or -1 with errno set;
  // on failure tmp is removed and dst is untouched.
  static int copy_into_place(const std::string& src, const std::string& tmp,
                             const std::string& dst);

  // Results of install().
  enum install_t {
    INSTALLED = 0,          // synced, renamed, directory synced
    INSTALL_FAILED = -1,    // not synced or not renamed; tmp is still there
    DIR_NOT_SYNCED = -2,    // renamed, but the directory sync failed
  };
  // The one install step for files written beside their final name: fsync(2)
  // of fd (the sibling's descriptor; -1 when there is nothing to sync),
  // rename(2) of tmp over path, fsync(2) of the directory, so that after a
  // crash path holds either its old or its new contents, complete. errno is
  // set for the failures.
  static install_t install(int fd, const std::string& tmp, const std::string& path);

  // Copies from in_fd's position to out_fd's position until end of file.
  // Returns the bytes copied, or -1 with errno set. Exposed for tests.
  enum copy_method_t { COPY_AUTO = 0, COPY_SENDFILE = 1, COPY_READWRITE = 2 };
  static ssize_t copy_fd(int in_fd, int out_fd, copy_method_t method = COPY_AUTO);

  // How a copy by copy_loop() failed.
  enum copy_failure_t { COPY_OK = 0, COPY_READ_ERROR, COPY_WRITE_ERROR, COPY_SHORT_SOURCE };
  // What failed in a copy, for the caller's message.
  struct CopyFailure {
    copy_failure_t what = COPY_OK;
    size_t chunk = 0;  // the size of the read or write that failed
    int err = 0;       // its errno (0 for COPY_SHORT_SOURCE)
  };
  static const size_t MAX_COPY_CHUNK = 64 * 1024;

  // The read/write copy loop behind every copy: read(buf, n) returns bytes
  // read (0 at the end, negative on error); write_all(buf, n) returns 0 when
  // all n bytes were written. Copies limit bytes exactly, or up to the end
  // when limit is 0, in reads of at most chunk bytes. Returns the bytes
  // copied, or -1 with *failure (and errno) saying what failed.
  template <typename Read, typename WriteAll>
  static ssize_t copy_loop(Read read, WriteAll write_all, size_t limit, size_t chunk,
                           CopyFailure* failure);

  // fsync(2) of the directory that holds path (so that a rename or create
  // in it survives a crash). Returns 0, or -1 with errno set.
  static int sync_parent_dir(const std::string& path);

  // Makes the directory path (not its parents) with mode unless it is
  // there already, and syncs its parent so that a new one survives a crash.
  // Returns 0, or -1 with errno set.
  static int make_dir(const std::string& path, mode_t mode);

  // The directory part of path ("." when there is none).
  static std::string dirname(const std::string& path);

  // A copy of a stat record, printable through "*%p" as
  // "dev=... ino=... mode=0100644 nlink=1 uid=... gid=... size=... mtime=...".
  class StatFormat : public Formatter {
   public:
    explicit StatFormat(const struct stat* st) : st_(*st) {}
    int format(char* buf, size_t len) const override;

   private:
    struct stat st_;
  };
};

template <typename Read, typename WriteAll>
ssize_t FileUtils::copy_loop(Read read, WriteAll write_all, size_t limit, size_t chunk,
                             CopyFailure* failure) {
  char buf[MAX_COPY_CHUNK];
  if (chunk == 0 || chunk > sizeof(buf)) chunk = sizeof(buf);
  size_t total = 0;
  for (;;) {
    size_t want = chunk;
    if (limit != 0 && limit - total < want) want = limit - total;
    ssize_t cc = read(buf, want);
    if (cc < 0) {
      *failure = CopyFailure{COPY_READ_ERROR, want, errno};
      return -1;
    }
    if (cc == 0) {
      if (limit == 0) return static_cast<ssize_t>(total);
      *failure = CopyFailure{COPY_SHORT_SOURCE, want, 0};
      return -1;
    }
    if (write_all(buf, static_cast<size_t>(cc)) != 0) {
      *failure = CopyFailure{COPY_WRITE_ERROR, static_cast<size_t>(cc), errno};
      return -1;
    }
    total += static_cast<size_t>(cc);
    if (limit != 0 && total == limit) return static_cast<ssize_t>(total);
  }
}

}  // namespace nubix

#endif  // NUBIX_UTIL_FILEUTILS_H
