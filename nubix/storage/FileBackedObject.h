// FileBackedObject: one stored object kept in one regular file, with byte
// access (read, write, append, truncate, sync), whole-object serialization
// into and out of the file, replacement by another file, and file-level
// transactions (Tx) that work on a sibling ".tx" copy and swap it in by
// rename on commit.
//
// The object holds no descriptor while idle: each operation opens the file on
// demand and closes it at its end, unless an OpenScope pins it open. The
// position of the descriptor is cached (cur_offset_) so that consecutive
// operations continuing where the last one ended issue no lseek.
//
// Ownership: the object owns its descriptor; a Tx owns the object on its
// ".tx" file and does not own the backing object, which must outlive it.
// Threads: every operation takes the object's re-entrant lock, so any thread
// may call any operation. Two objects on the same path do not coordinate,
// except that only one transaction at a time runs on a path (see Tx).
//
// Failing system calls on the object's own file are fatal (assertions);
// replace_with_file() logs and returns false instead, and unserialize()
// returns non-zero when the file holds fewer bytes than the object needs.
#ifndef NUBIX_STORAGE_FILEBACKEDOBJECT_H
#define NUBIX_STORAGE_FILEBACKEDOBJECT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/serialize/SerializableObject.h"
#include "nubix/thread/Mutex.h"

namespace nubix {

class FileBackedObject {
 public:
  enum {
    // start_tx(): the ".tx" file starts empty instead of as a copy.
    INIT_BLANK = 2,
    // Set by unlink(): the object has no file; opening it is fatal.
    UNLINKED = 0x100,
  };

  // Sibling files kept next to the object's file: the transaction file
  // (path + TX_SUFFIX) and the file that replace_with_file() prepares before
  // renaming it over the path (path + REPLACE_SUFFIX). A store must not let
  // a key name them (FileBackedObjectStore refuses keys with these endings).
  static constexpr const char* TX_SUFFIX = ".tx";
  static constexpr const char* REPLACE_SUFFIX = ".replace";

  class Tx;
  class OpenScope;
  // Owns one transaction; destroying the handle commits it.
  typedef std::unique_ptr<Tx> TxHandle;

  // Stores the path and flags; touches no file. The file must exist before
  // the object is first used.
  FileBackedObject(const std::string& filename, int flags);
  // Closes the descriptor if it is open (whatever OpenScopes remain).
  ~FileBackedObject();

  FileBackedObject(const FileBackedObject&) = delete;
  FileBackedObject& operator=(const FileBackedObject&) = delete;

  // Starts a transaction on this object (see Tx). Returns an empty handle
  // (errno EBUSY, logged) when another live transaction, of this process or
  // another one, holds the object's ".tx" file; that transaction goes on
  // unharmed.
  TxHandle start_tx(int flags);

  // Replaces the flags, then closes the descriptor (unless pinned).
  void set_flags(int flags);
  int flags() const { return flags_; }

  // stat(2) of the path (not the descriptor); fatal when it fails.
  void get_stats(struct stat* stat_buf) const;
  // Not implemented: fatal.
  void set_stats(struct stat* stat_buf);
  size_t size() const;

  // One read(2) of up to length bytes at offset. Returns the count (short
  // at end of file, 0 at or past it); a read error comes back as (size_t)-1.
  size_t read_bytes(size_t offset, u_char* buf, size_t length) const;
  // One write(2) of length bytes at offset (extending the file when the
  // offset lies past its end); a short write is fatal. Returns length.
  size_t write_bytes(size_t offset, const u_char* buf, size_t length);
  // write_bytes() at the current end of the file.
  size_t append_bytes(const u_char* buf, size_t length);

  // Makes the object's path hold the contents of the file `filename`, which
  // stays in place: a hard link where both are on one file system, a copy
  // otherwise. The new contents are first linked or copied to a sibling file
  // and then renamed over the object's path, so a failure (logged, false)
  // leaves the object's old file and data as they were.
  bool replace_with_file(const std::string& filename);

  void truncate(size_t size);
  void fsync_data();
  const std::string& filename() const { return filename_; }

  // Writes obj at size() + offset: 0 appends, a negative offset writes over
  // the tail. The file stays open for the whole call. Returns 0, non-zero
  // when the action failed.
  int serialize(const SerializableObject* obj, int offset);
  // Reads obj from offset 0. Returns 0, or non-zero when the file is too
  // short or damaged (fields read before the failure keep their new values).
  int unserialize(SerializableObject* obj);

  // The descriptor's cached position and the descriptor (-1 when closed);
  // for tests and diagnostics.
  size_t cur_offset() const { return cur_offset_; }
  int fd() const { return fd_; }

 private:
  friend class Tx;
  friend class OpenScope;

  void open() const;
  void close() const;
  // Closes the descriptor (whatever OpenScopes remain), removes the file
  // and moves the object to the unlinked state.
  void unlink();
  // close() then open(): the descriptor then refers to the file now at the
  // path (unless an OpenScope kept the old one).
  void reload();

  // The seek rule: lseek only when offset differs from cur_offset_. Returns
  // the resulting position (0 for a failed seek on an empty file).
  off_t seek_to(size_t offset) const;
  // Opens the file if needed and positions the descriptor at offset by the
  // seek rule; the caller holds the lock.
  void position_at(size_t offset) const;
  // Installs the finished sibling tmp at the object's path (fd: tmp's
  // descriptor to sync, or -1) and drops the old descriptor; false (logged,
  // tmp removed) when that fails.
  bool install_replacement(int fd, const std::string& tmp);
  // Closes the descriptor whatever OpenScopes remain, logging
  // "<what> <object> fd = -1".
  void drop_fd(const char* what) const;

  std::string filename_;
  mutable int fd_;
  int flags_;
  mutable Mutex lock_;
  mutable size_t cur_offset_;
  mutable int open_count_;
};

// A file-level transaction: the caller writes the new contents through
// object() (a FileBackedObject on the sibling file path + ".tx"); commit()
// syncs that file, renames it over the backing object's file and syncs the
// directory, so that after a crash the object holds either the old or the
// new contents, complete. abort() removes the ".tx" file. Destroying an
// unfinished Tx commits it.
//
// While it lives, a transaction holds an exclusive advisory lock (flock(2))
// on its ".tx" file. That tells a live transaction from a stale ".tx" file
// left by a process that died (the kernel dropped its lock): a stale file is
// discarded when a new transaction starts, while a live one makes the new
// transaction fail (object() is null from the start; start_tx() returns an
// empty handle) and is left alone.
//
// Takes no lock of its own; use it from one thread at a time.
class FileBackedObject::Tx : public Logger {
 public:
  Tx(FileBackedObject* backing_file, int flags);
  ~Tx();

  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  // The object on the ".tx" file; null once committed or aborted, and for a
  // transaction that could not start.
  FileBackedObject* object() { return tx_file_.get(); }
  // Does nothing once committed or aborted.
  void commit();
  // Does nothing (but log a warning) once committed or aborted.
  void abort();

 private:
  // Creates or takes over the ".tx" file at tx_path and locks it: its
  // descriptor, or -1 (errno EBUSY) when a live transaction holds it.
  int acquire_tx_file(const std::string& tx_path);
  // Drops the lock on the ".tx" file.
  void release_lock();

  FileBackedObject* const original_file_;      // not owned
  std::unique_ptr<FileBackedObject> tx_file_;  // owned
  int lock_fd_;  // holds the flock on the ".tx" file; -1 when none
};

// Keeps an object's file open from construction to destruction, so that a
// multi-step operation uses one descriptor and the position cache.
class FileBackedObject::OpenScope {
 public:
  explicit OpenScope(FileBackedObject* obj);
  // const overload for const operations.
  explicit OpenScope(const FileBackedObject* obj)
      : OpenScope(const_cast<FileBackedObject*>(obj)) {}
  ~OpenScope();

  OpenScope(const OpenScope&) = delete;
  OpenScope& operator=(const OpenScope&) = delete;

 private:
  FileBackedObject* const obj_;  // not owned
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_FILEBACKEDOBJECT_H
