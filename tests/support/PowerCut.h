// Power cuts for tests. A test hands a directory tree to a PowerCut, takes
// what is there as durable (snapshot()), and starts the process under test
// with env() added to its environment: that preloads the I/O layer of
// PowerCutPreload.cc, which keeps the tree's durable image up to date as
// the process syncs files and directories. The test then kills the process
// with SIGKILL and calls restore(): every file and directory of the tree
// goes back to what was last made durable, as after a power failure (see
// PowerCutState.h for the model). Then the test opens the state again and
// checks what survived.
//
// A SIGKILL alone leaves every write in the page cache, so only a cut like
// this one shows a sync that is missing.
//
// Used by the test's thread only; the image lives in "<root>.powercut".
#ifndef NUBIX_TESTS_SUPPORT_POWERCUT_H
#define NUBIX_TESTS_SUPPORT_POWERCUT_H

#include <string>
#include <vector>

namespace nubix {
namespace test {

class PowerCut {
 public:
  explicit PowerCut(const std::string& root);
  ~PowerCut();
  PowerCut(const PowerCut&) = delete;
  PowerCut& operator=(const PowerCut&) = delete;

  // Takes everything under the root as durable. 0 or -1.
  int snapshot();

  // Record the writes made since each file's last sync, so that restore()
  // can keep some of them.
  void record_writes() { record_ = true; }
  // Every sync also makes every directory entry of the tree durable, as a
  // file system with a metadata journal does (ext4, XFS); for programs
  // that never sync a directory (Berkeley DB).
  void names_with_any_sync() { names_ = true; }
  // The nth sync (from 1) of a file called name fails with EIO.
  void fail_sync(const std::string& name, int nth) {
    fail_name_ = name;
    fail_nth_ = nth;
  }

  // "NAME=value" entries for the child's environment.
  std::vector<std::string> env() const;

  // Puts the tree back to its durable image; each recorded unsynced write
  // is kept with the chance keep (0..1), drawn from seed. Call it once the
  // process under test is dead. 0 or -1.
  int restore(double keep = 0, unsigned seed = 0);

  const std::string& root() const { return root_; }

 private:
  const std::string root_;
  const std::string state_;
  bool record_ = false;
  bool names_ = false;
  std::string fail_name_;
  int fail_nth_ = 0;
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_POWERCUT_H
