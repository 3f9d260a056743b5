// File helpers used by the storage classes: a fast whole-file copy, a
// directory sync, and StatFormat, which prints a stat record into a log line
// through the "*%p" conversion.
//
// Stateless static functions; any thread may call them.
#ifndef NUBIX_UTIL_FILEUTILS_H
#define NUBIX_UTIL_FILEUTILS_H

#include <sys/stat.h>
#include <sys/types.h>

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

  // Copies from in_fd's position to out_fd's position until end of file.
  // Returns the bytes copied, or -1 with errno set. Exposed for tests.
  enum copy_method_t { COPY_AUTO = 0, COPY_SENDFILE = 1, COPY_READWRITE = 2 };
  static ssize_t copy_fd(int in_fd, int out_fd, copy_method_t method = COPY_AUTO);

  // fsync(2) of the directory that holds path (so that a rename or create
  // in it survives a crash). Returns 0, or -1 with errno set.
  static int sync_parent_dir(const std::string& path);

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

}  // namespace nubix

#endif  // NUBIX_UTIL_FILEUTILS_H
