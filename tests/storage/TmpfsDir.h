// TmpfsDir: a small tmpfs mounted on a fresh temporary directory for the
// life of the object, for tests that fill a disk or want syncs to cost
// nothing. Needs root (the test machine runs tests as root); ok() tells
// whether the mount worked and why() why not, for a loud skip.
#ifndef NUBIX_TESTS_STORAGE_TMPFSDIR_H
#define NUBIX_TESTS_STORAGE_TMPFSDIR_H

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/support/TestSupport.h"

namespace nubix {
namespace test {

class TmpfsDir {
 public:
  explicit TmpfsDir(size_t bytes) : mounted_(false) {
    std::string opts = "size=" + std::to_string(bytes) + ",mode=0700";
    if (mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, opts.c_str()) == 0) {
      mounted_ = true;
    } else {
      why_ = std::string("cannot mount a tmpfs on ") + dir_.path() + ": " + strerror(errno) +
             " (these tests need root)";
    }
  }
  ~TmpfsDir() {
    if (mounted_) umount2(dir_.path().c_str(), MNT_DETACH);
  }
  TmpfsDir(const TmpfsDir&) = delete;
  TmpfsDir& operator=(const TmpfsDir&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
  bool mounted_;
  std::string why_;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_STORAGE_TMPFSDIR_H
