/*
 * Keeps the durable image of a directory tree in a state directory: data/<id> holds a file's
 * contents as last synced, dirs/<id> a directory's entry list, pending/<id> a log of writes since
 * the last sync, and root the top directory's id. snapshot() fills the image from the tree as it
 * stands. As the process syncs and writes, the preload layer calls save_data, save_entries,
 * save_all_entries and record_pending. restore() empties the tree and rebuilds it from the root id
 * downward, replaying pending writes at random.
 */
#include "tests/support/PowerCutState.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <vector>

namespace nubix {
namespace test {
namespace powercut {
namespace {

// Loops over short writes and retries on EINTR; a write of 0 bytes counts as failure, so the loop
// cannot spin forever.
int write_all(int fd, const void* buf, size_t len) {
  const char* p = static_cast<const char*>(buf);
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// True only when reading stopped at end of file (n == 0); after a read error out holds a partial
// copy and the result is false.
bool read_all(const std::string& path, std::string* out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out->clear();
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out->append(buf, static_cast<size_t>(n));
  ::close(fd);
  return n == 0;
}

// Writes data as the image file path, replacing it in one rename.
int replace(const std::string& path, const std::string& data) {
  // Writing to "<path>.new" and renaming means a reader sees the old file or the whole new one,
  // never half of it.
  std::string tmp = path + ".new";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int r = write_all(fd, data.data(), data.size());
  ::close(fd);
  if (r != 0) return -1;
  return ::rename(tmp.c_str(), path.c_str());
}

// Little-endian, lowest byte first: 0x0102 becomes 02 01 and then six zero bytes; get64 reads the
// bytes back from the eighth down.
void put64(u_int64_t v, std::string* out) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(v >> (8 * i)));
}

u_int64_t get64(const std::string& s, size_t at) {
  u_int64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

// The names in directory path, "." and ".." left out. 0 or -1.
int entry_names(const std::string& path, std::vector<std::string>* names) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
  }
  return ::closedir(d);
}

// Removes what path holds, and path itself unless it is the top.
int remove_all(const std::string& path, bool top) {
  // A path that is already gone counts as removed. Failures are ORed together, so the other
  // entries are still removed.
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -1;
  if (!S_ISDIR(st.st_mode)) return ::unlink(path.c_str());
  std::vector<std::string> names;
  if (entry_names(path, &names) != 0) return -1;
  int r = 0;
  for (const std::string& n : names) r |= remove_all(path + "/" + n, false);
  return r != 0 || top ? r : ::rmdir(path.c_str());
}

// Generation 0, the same id current_id gives an inode whose generation was never bumped.
std::string snapshot_id(const struct stat& st) { return file_id(st, 0); }

// Records the directory's entries before descending. Symlinks and other special files are neither
// saved nor listed, so they are missing after a restore.
int snapshot_tree(const std::string& state, const std::string& path, const struct stat& dst) {
  if (save_entries(state, snapshot_id(dst), path, snapshot_id) != 0) return -1;
  std::vector<std::string> names;
  if (entry_names(path, &names) != 0) return -1;
  for (const std::string& n : names) {
    std::string p = path + "/" + n;
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) {
      if (snapshot_tree(state, p, st) != 0) return -1;
    } else if (S_ISREG(st.st_mode)) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || save_data(state, snapshot_id(st), fd) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
      }
      ::close(fd);
    }
  }
  return 0;
}

// Applies each pending write of id to data with the chance keep.
void apply_pending(const std::string& state, const std::string& id, double keep,
                   std::mt19937* rng, std::string* data) {
  // Each record is a 1-byte kind, an 8-byte offset and an 8-byte length, 17 bytes in all, followed
  // by the bytes for a 'w'. Every record gets its own coin, so a later write may be kept while an
  // earlier one is dropped. Example: a 3-byte write at 10 onto 5 bytes of data grows it to 13, and
  // bytes 5..9 are zero.
  std::string log;
  if (!read_all(state + "/pending/" + id, &log)) return;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  size_t at = 0;
  while (at + 17 <= log.size()) {
    char kind = log[at];
    u_int64_t off = get64(log, at + 1), len = get64(log, at + 9);
    // A final record shorter than its header claims stops the replay there.
    if (kind == 'w' && at + 17 + len > log.size()) break;  // cut off by the kill
    if (coin(*rng) < keep) {
      if (kind == 't') {
        data->resize(off);
      } else {
        if (data->size() < off + len) data->resize(off + len);
        data->replace(off, len, log, at + 17, len);
      }
    }
    at += 17 + (kind == 'w' ? len : 0);
  }
}

int rebuild(const std::string& state, const std::string& id, const std::string& path,
            double keep, std::mt19937* rng) {
  std::string entries;
  // A directory whose entries were never made durable comes back empty, which is not an error.
  if (!read_all(state + "/dirs/" + id, &entries)) return 0;  // never synced: empty
  size_t at = 0;
  while (at < entries.size()) {
    size_t nl = entries.find('\n', at);
    if (nl == std::string::npos) break;
    std::string line = entries.substr(at, nl - at);
    at = nl + 1;
    // Lines look like "f 12.0 0644 log": the id starts at 2, sp is the space after it, four octal
    // digits follow, and the name starts at sp+6.
    size_t sp = line.find(' ', 2);
    if (line.size() < 4 || sp == std::string::npos || sp + 6 > line.size()) return -1;
    std::string child_id = line.substr(2, sp - 2), name = line.substr(sp + 6);
    mode_t mode = static_cast<mode_t>(strtoul(line.substr(sp + 1, 4).c_str(), nullptr, 8));
    std::string p = path + "/" + name;
    if (line[0] == 'd') {
      // The mode passes through the umask. The subtree is rebuilt before the next entry, so draws
      // from rng follow the order of the entry file.
      if (::mkdir(p.c_str(), mode) != 0 || rebuild(state, child_id, p, keep, rng) != 0) return -1;
      continue;
    }
    std::string data;
    // Without a data file the file is recreated empty.
    read_all(state + "/data/" + child_id, &data);  // none: the data never reached the disk
    if (keep > 0) apply_pending(state, child_id, keep, rng, &data);
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return -1;
    int r = write_all(fd, data.data(), data.size());
    ::close(fd);
    if (r != 0) return -1;
  }
  return 0;
}

}  // namespace

// Inode 12 in generation 1 becomes "12.1", so a reused inode number names a different image file.
std::string file_id(const struct stat& st, unsigned gen) {
  return std::to_string(st.st_ino) + "." + std::to_string(gen);
}

int save_data(const std::string& state, const std::string& id, int fd) {
  // fd may be open for writing only, or appending: the copy reads through
  // a descriptor of its own, in the kernel where it can.
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  // Reopening through /proc gives a read-only descriptor with its own offset, so the caller's
  // position is untouched.
  int in = ::open(link, O_RDONLY | O_CLOEXEC);
  if (in < 0) return -1;
  const std::string path = state + "/data/" + id, tmp = path + ".new";
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  ssize_t n;
  // With null offsets the kernel advances both descriptors; a result of 0 means the whole file is
  // copied.
  while ((n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0)) > 0) {
  }
  if (n < 0) {  // no kernel copy between these files: by hand
    char buf[65536];
    ::lseek(in, 0, SEEK_SET);
    ::ftruncate(out, 0);
    while ((n = ::read(in, buf, sizeof(buf))) > 0 && write_all(out, buf, static_cast<size_t>(n)) == 0) {
    }
  }
  ::close(in);
  ::close(out);
  // Once the contents are durable, the unsynced writes logged for this id are discarded.
  if (n < 0 || ::rename(tmp.c_str(), path.c_str()) != 0) return -1;
  ::unlink((state + "/pending/" + id).c_str());
  return 0;
}

int save_entries(const std::string& state, const std::string& id, const std::string& path,
                 IdOf id_of) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return -1;
  std::string text;
  while (struct dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    // An entry removed between readdir and fstatat is left out.
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;
    char mode[8];
    // Keeps the permission bits together with setuid, setgid and sticky as four octal digits, e.g.
    // "0644".
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    text += S_ISDIR(st.st_mode) ? "d " : "f ";
    text += id_of(st) + " " + mode + " " + e->d_name + "\n";
  }
  ::closedir(d);
  return replace(state + "/dirs/" + id, text);
}

// Subdirectories are found by readdir's d_type alone. A failure in one subtree does not stop the
// others, and the results are ORed.
int save_all_entries(const std::string& state, const std::string& root, IdOf id_of) {
  struct stat st;
  if (::stat(root.c_str(), &st) != 0) return -1;
  if (save_entries(state, id_of(st), root, id_of) != 0) return -1;
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return -1;
  std::vector<std::string> subdirs;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_type == DT_DIR && strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
      subdirs.push_back(root + "/" + e->d_name);
    }
  }
  ::closedir(d);
  int r = 0;
  for (const std::string& sub : subdirs) r |= save_all_entries(state, sub, id_of);
  return r;
}

// A 't' record stores the new size as its offset, a length of 0 and no bytes. O_APPEND keeps
// records in order across descriptors.
int record_pending(const std::string& state, const std::string& id, char kind, u_int64_t off,
                   const void* buf, size_t len) {
  std::string rec(1, kind);
  put64(off, &rec);
  put64(kind == 'w' ? len : 0, &rec);
  if (kind == 'w') rec.append(static_cast<const char*>(buf), len);
  std::string path = state + "/pending/" + id;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  int r = write_all(fd, rec.data(), rec.size());
  ::close(fd);
  return r;
}

// The state directory itself is kept and only emptied, so its mkdir may fail harmlessly; the three
// subdirectories must be new.
int snapshot(const std::string& root, const std::string& state) {
  if (remove_all(state, true) != 0) return -1;
  ::mkdir(state.c_str(), 0700);
  for (const char* sub : {"/data", "/dirs", "/pending"}) {
    if (::mkdir((state + sub).c_str(), 0700) != 0) return -1;
  }
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (replace(state + "/root", snapshot_id(st)) != 0) return -1;
  return snapshot_tree(state, root, st);
}

// The same seed and keep give the same surviving writes. The root directory is kept and only its
// contents are rebuilt from the image.
int restore(const std::string& root, const std::string& state, double keep, unsigned seed) {
  std::string root_id;
  if (!read_all(state + "/root", &root_id) || remove_all(root, true) != 0) return -1;
  std::mt19937 rng(seed);
  return rebuild(state, root_id, root, keep, &rng);
}

}  // namespace powercut
}  // namespace test
}  // namespace nubix
