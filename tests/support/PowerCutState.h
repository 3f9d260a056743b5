// The durable image a power-cut test keeps of a directory tree: what a
// disk would still hold if the power failed now. It lives in a state
// directory beside the tree (never inside it) and is written by the
// preloaded I/O layer (PowerCutPreload.cc) in the child process under test,
// and read back by the test (PowerCut.h) after it killed the child.
//
// The model is the strict one a crash-consistency checker uses:
// - a regular file's contents become durable at fsync(2) / fdatasync(2) of
//   it (or msync(2) of a shared writable mapping of it);
// - a directory's entries (creations, renames, unlinks in it) become
//   durable at fsync(2) of the directory itself; a file's own sync does
//   not make its name durable;
// - files are known by inode and generation, so a rename moves the name,
//   not the data, and an inode number reused after an unlink is a new file.
// A milder model suits programs that never sync a directory and rely on a
// file system whose metadata journal commits every name change with any
// sync (as ext4 and XFS do): with it, each sync makes the entries of every
// directory of the tree durable.
// At the cut every directory gets back its durable entries and every file
// its durable contents (empty when it never reached the disk). Optionally
// the writes made since the last sync are recorded too, and a random
// subset of them is kept at the cut, as a disk that wrote some of its
// cache before the power went may do.
//
// Layout of the state directory:
//   root              the id of the tree's top directory
//   data/<id>         the durable contents of file <id>
//   dirs/<id>         the durable entries of directory <id>: one line
//                     "<f|d> <id> <mode in octal, 4 digits> <name>" each
//   pending/<id>      writes since the last sync (recorded only on demand):
//                     records of kind 'w' (offset, length, bytes) or 't'
//                     (new length), 8-byte little-endian numbers
//
// Each file of the image is replaced by rename, so a child killed in the
// middle of an update leaves the image as it was before it.
//
// Used by one thread at a time (the preloaded layer holds its own lock).
#ifndef NUBIX_TESTS_SUPPORT_POWERCUTSTATE_H
#define NUBIX_TESTS_SUPPORT_POWERCUTSTATE_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

namespace nubix {
namespace test {
namespace powercut {

// The id of the file or directory st describes, in generation gen.
std::string file_id(const struct stat& st, unsigned gen);

// Records the current contents of the open regular file fd as the durable
// contents of id; drops its pending writes. 0 or -1.
int save_data(const std::string& state, const std::string& id, int fd);

// Records the current entries of directory path as its durable entries.
// id_of maps an entry's stat record to its id. 0 or -1.
typedef std::string (*IdOf)(const struct stat& st);
int save_entries(const std::string& state, const std::string& id, const std::string& path,
                 IdOf id_of);

// Records the current entries of every directory under root (root
// included) as durable. 0 or -1.
int save_all_entries(const std::string& state, const std::string& root, IdOf id_of);

// Appends one write (kind 'w', len bytes at off) or truncation (kind 't',
// to length off) to the pending writes of id. 0 or -1.
int record_pending(const std::string& state, const std::string& id, char kind, u_int64_t off,
                   const void* buf, size_t len);

// Takes the whole tree under root as durable: empties state, then records
// every directory and file. 0 or -1.
int snapshot(const std::string& root, const std::string& state);

// Puts the tree under root back to its durable image. keep is the chance
// (0..1) that each pending write survives, drawn from seed. Sockets and
// other special files are dropped. 0 or -1.
int restore(const std::string& root, const std::string& state, double keep, unsigned seed);

}  // namespace powercut
}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_POWERCUTSTATE_H
