// The I/O layer a power-cut test preloads (LD_PRELOAD) into the process it
// will cut: it passes every call on to the C library and, for files and
// directories under NUBIX_POWERCUT_ROOT, keeps their durable image in
// NUBIX_POWERCUT_STATE up to date (see PowerCutState.h):
// - fsync / fdatasync of a file: its contents become durable;
// - fsync / fdatasync of a directory: its entries become durable;
// - msync of a shared writable mapping: the mapped file's contents become
//   durable (mmap / munmap keep the table of such mappings);
// - unlink, unlinkat, rmdir, rename, renameat, renameat2: an inode whose
//   last name goes away starts a new generation, so a reused inode number
//   is a new file to the image;
// - with NUBIX_POWERCUT_RECORD=1, write, pwrite, writev, pwritev and
//   ftruncate of a file are appended to its pending writes, from which the
//   cut may keep a random subset.
// NUBIX_POWERCUT_NAMES=journal: every sync makes the entries of every
// directory of the tree durable (the milder model of PowerCutState.h).
// NUBIX_POWERCUT_FAIL_SYNC="<name>:<n>" makes the nth sync of a file
// called <name> fail with EIO (nothing becomes durable), as a disk that
// lost a write does.
//
// Libraries that do their own I/O through the C library (Berkeley DB with
// its log and database files) are seen like the program itself. What is
// not seen: writes by other processes, direct system calls that bypass the
// C library, and file-system specific ordering (the image is the strict
// model, where nothing unsynced survives unless a random subset is kept).
// Berkeley DB's region files are shared mappings that it never syncs; they
// come back as they were last made durable, which its recovery at open
// must cope with, as after a real power cut.
//
// Syncs of the tree's files and directories update the image and return
// without waiting for the disk: the cut restores the image, not the disk.
//
// Every hook is safe to call from any thread: the bookkeeping runs under
// one lock, and the layer's own file calls (flagged per thread) pass
// straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "tests/support/PowerCutState.h"

namespace pc = nubix::test::powercut;

namespace {

template <typename F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
thread_local bool t_busy = false;

struct Config {
  std::string root, state, fail_name;
  bool record = false;
  bool names_with_any_sync = false;
  int fail_nth = 0;
  int fail_seen = 0;
  bool on = false;
  Config() {
    const char* r = getenv("NUBIX_POWERCUT_ROOT");
    const char* s = getenv("NUBIX_POWERCUT_STATE");
    if (r == nullptr || s == nullptr) return;
    root = r;
    state = s;
    on = true;
    const char* rec = getenv("NUBIX_POWERCUT_RECORD");
    record = rec != nullptr && strcmp(rec, "1") == 0;
    const char* names = getenv("NUBIX_POWERCUT_NAMES");
    names_with_any_sync = names != nullptr && strcmp(names, "journal") == 0;
    const char* f = getenv("NUBIX_POWERCUT_FAIL_SYNC");
    const char* colon = f != nullptr ? strrchr(f, ':') : nullptr;
    if (colon != nullptr) {
      fail_name.assign(f, colon);
      fail_nth = atoi(colon + 1);
    }
  }
};

// Read once the process is set up: hooks called before (a sanitizer's
// run-time maps memory before the environment can be read) pass through.
Config* g_config = nullptr;

__attribute__((constructor)) void read_config() { g_config = new Config(); }

Config& config() { return *g_config; }

std::map<ino_t, unsigned>& generations() {
  static std::map<ino_t, unsigned> g;
  return g;
}

struct Mapping {
  size_t len;
  int fd;  // a duplicate of the mapped file's descriptor
};
std::map<char*, Mapping>& mappings() {
  static std::map<char*, Mapping> m;
  return m;
}

std::string current_id(const struct stat& st) {
  auto it = generations().find(st.st_ino);
  return pc::file_id(st, it == generations().end() ? 0 : it->second);
}

// Holds the lock and marks the thread busy, so the layer's own calls pass.
class Inside {
 public:
  Inside() {
    t_busy = true;
    pthread_mutex_lock(&g_lock);
  }
  ~Inside() {
    pthread_mutex_unlock(&g_lock);
    t_busy = false;
  }
};

bool active() { return !t_busy && g_config != nullptr && g_config->on; }

// Whether fd is a regular file or directory under the root; its path and
// stat record when so. Called inside.
bool tracked(int fd, std::string* path, struct stat* st) {
  if (fstat(fd, st) != 0 || !(S_ISREG(st->st_mode) || S_ISDIR(st->st_mode))) return false;
  char link[64], buf[PATH_MAX];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof(buf) - 1);
  if (n <= 0) return false;
  path->assign(buf, static_cast<size_t>(n));
  const std::string& root = config().root;
  if (path->compare(0, root.size(), root) != 0) return false;
  if (path->size() > root.size() && (*path)[root.size()] != '/') return false;
  static const char deleted[] = " (deleted)";
  return !(path->size() > sizeof(deleted) - 1 &&
           path->compare(path->size() - (sizeof(deleted) - 1), std::string::npos, deleted) == 0);
}

// A successful sync of fd (or one to fail on purpose: -1 then).
int after_sync(int fd) {
  Inside in;
  std::string path;
  struct stat st;
  if (!tracked(fd, &path, &st)) return 0;
  if (config().names_with_any_sync) {
    pc::save_all_entries(config().state, config().root, current_id);
  }
  if (S_ISDIR(st.st_mode)) {
    pc::save_entries(config().state, current_id(st), path, current_id);
    return 0;
  }
  pc::save_data(config().state, current_id(st), fd);
  return 0;
}

// True when this sync of fd is the one to fail.
bool sync_fails(int fd) {
  Config& c = config();
  if (c.fail_nth <= 0) return false;
  Inside in;
  std::string path;
  struct stat st;
  if (!tracked(fd, &path, &st) || !S_ISREG(st.st_mode)) return false;
  size_t slash = path.rfind('/');
  if (path.compare(slash + 1, std::string::npos, c.fail_name) != 0) return false;
  return ++c.fail_seen == c.fail_nth;
}

template <typename Sync>
int hooked_sync(const char* name, int fd) {
  static Sync sync = real<Sync>(name);
  if (!active()) return sync(fd);
  if (sync_fails(fd)) {
    errno = EIO;
    return -1;
  }
  // What counts is the image: the tree's own syncs need not wait for the
  // disk (the tests would spend most of their time there).
  std::string path;
  struct stat st;
  bool ours;
  {
    Inside in;
    ours = tracked(fd, &path, &st);
  }
  if (!ours) return sync(fd);
  int saved = errno;
  after_sync(fd);
  errno = saved;
  return 0;
}

// Records one write of the iovec at off (-1: where the descriptor's
// position was before the write of n bytes). Called inside.
void record_write(int fd, const struct iovec* iov, int iovcnt, off_t off, ssize_t n) {
  std::string path;
  struct stat st;
  if (n <= 0 || !tracked(fd, &path, &st) || !S_ISREG(st.st_mode)) return;
  if (off < 0) off = lseek(fd, 0, SEEK_CUR) - n;
  std::string bytes;
  for (int i = 0; i < iovcnt && bytes.size() < static_cast<size_t>(n); ++i) {
    bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  }
  bytes.resize(static_cast<size_t>(n));
  pc::record_pending(config().state, current_id(st), 'w', static_cast<u_int64_t>(off),
                     bytes.data(), bytes.size());
}

bool recording() { return active() && config().record; }

// The inode at (dirfd, path) before a call that may remove its last name;
// after the call succeeded, bump() starts its next generation.
struct Victim {
  bool last = false;
  ino_t ino = 0;
  Victim(int dirfd, const char* path) {
    struct stat st;
    if (!active() || fstatat(dirfd, path, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    last = S_ISDIR(st.st_mode) || st.st_nlink <= 1;
    ino = st.st_ino;
  }
  void bump(int r) {
    if (r != 0 || !last) return;
    Inside in;
    ++generations()[ino];
  }
};

}  // namespace

extern "C" {

int fsync(int fd) { return hooked_sync<int (*)(int)>("fsync", fd); }
int fdatasync(int fd) { return hooked_sync<int (*)(int)>("fdatasync", fd); }

ssize_t write(int fd, const void* buf, size_t len) {
  static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
  if (!recording()) return next(fd, buf, len);
  Inside in;
  ssize_t n = next(fd, buf, len);
  struct iovec iov = {const_cast<void*>(buf), len};
  if (n > 0) record_write(fd, &iov, 1, -1, n);
  return n;
}

ssize_t pwrite(int fd, const void* buf, size_t len, off_t off) {
  static auto next = real<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  if (!recording()) return next(fd, buf, len, off);
  Inside in;
  ssize_t n = next(fd, buf, len, off);
  struct iovec iov = {const_cast<void*>(buf), len};
  if (n > 0) record_write(fd, &iov, 1, off, n);
  return n;
}
ssize_t pwrite64(int fd, const void* buf, size_t len, off_t off) {
  return pwrite(fd, buf, len, off);
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  static auto next = real<ssize_t (*)(int, const struct iovec*, int)>("writev");
  if (!recording()) return next(fd, iov, iovcnt);
  Inside in;
  ssize_t n = next(fd, iov, iovcnt);
  if (n > 0) record_write(fd, iov, iovcnt, -1, n);
  return n;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t off) {
  static auto next = real<ssize_t (*)(int, const struct iovec*, int, off_t)>("pwritev");
  if (!recording()) return next(fd, iov, iovcnt, off);
  Inside in;
  ssize_t n = next(fd, iov, iovcnt, off);
  if (n > 0) record_write(fd, iov, iovcnt, off, n);
  return n;
}
ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t off) {
  return pwritev(fd, iov, iovcnt, off);
}

int ftruncate(int fd, off_t len) {
  static auto next = real<int (*)(int, off_t)>("ftruncate");
  if (!recording()) return next(fd, len);
  Inside in;
  int r = next(fd, len);
  std::string path;
  struct stat st;
  if (r == 0 && tracked(fd, &path, &st) && S_ISREG(st.st_mode)) {
    pc::record_pending(config().state, current_id(st), 't', static_cast<u_int64_t>(len), nullptr,
                       0);
  }
  return r;
}
int ftruncate64(int fd, off_t len) { return ftruncate(fd, len); }

void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  static auto next = real<void* (*)(void*, size_t, int, int, int, off_t)>("mmap");
  void* p = next(addr, len, prot, flags, fd, off);
  if (p == MAP_FAILED || !active() || fd < 0 || !(prot & PROT_WRITE) || !(flags & MAP_SHARED)) {
    return p;
  }
  Inside in;
  std::string path;
  struct stat st;
  if (tracked(fd, &path, &st) && S_ISREG(st.st_mode)) {
    mappings()[static_cast<char*>(p)] = Mapping{len, fcntl(fd, F_DUPFD_CLOEXEC, 0)};
  }
  return p;
}
void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

int munmap(void* addr, size_t len) {
  static auto next = real<int (*)(void*, size_t)>("munmap");
  if (active()) {
    Inside in;
    auto it = mappings().find(static_cast<char*>(addr));
    if (it != mappings().end()) {
      close(it->second.fd);
      mappings().erase(it);
    }
  }
  return next(addr, len);
}

int msync(void* addr, size_t len, int flags) {
  static auto next = real<int (*)(void*, size_t, int)>("msync");
  int r = next(addr, len, flags);
  if (r != 0 || !active() || !(flags & MS_SYNC)) return r;
  int fd = -1;
  {
    Inside in;
    char* a = static_cast<char*>(addr);
    for (auto& m : mappings()) {
      if (a >= m.first && a < m.first + m.second.len) fd = m.second.fd;
    }
  }
  if (fd >= 0) after_sync(fd);
  return r;
}

int unlink(const char* path) {
  static auto next = real<int (*)(const char*)>("unlink");
  Victim v(AT_FDCWD, path);
  int r = next(path);
  v.bump(r);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  static auto next = real<int (*)(int, const char*, int)>("unlinkat");
  Victim v(dirfd, path);
  int r = next(dirfd, path, flags);
  v.bump(r);
  return r;
}

int rmdir(const char* path) {
  static auto next = real<int (*)(const char*)>("rmdir");
  Victim v(AT_FDCWD, path);
  int r = next(path);
  v.bump(r);
  return r;
}

int rename(const char* from, const char* to) {
  static auto next = real<int (*)(const char*, const char*)>("rename");
  Victim v(AT_FDCWD, to);
  int r = next(from, to);
  v.bump(r);
  return r;
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  static auto next = real<int (*)(int, const char*, int, const char*)>("renameat");
  Victim v(tofd, to);
  int r = next(fromfd, from, tofd, to);
  v.bump(r);
  return r;
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
  static auto next = real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
  Victim v(tofd, to);
  int r = next(fromfd, from, tofd, to, flags);
  v.bump(r);
  return r;
}

}  // extern "C"
