// FileBackedObjectStore: a flat collection of file-backed objects in one
// directory (the root), one regular file per object named by its key. It
// creates, tests, deletes, copies and lists objects by key and hands out
// owning handles on FileBackedObjects. There is no index or cache: every
// operation asks the file system.
//
// Keys come from users and become file names: a key that is empty, "." or
// "..", or that holds "/" or a NUL byte is refused (-1, or false from
// object_exists), so that no key reaches outside the root. So is a key
// longer than MAX_KEY_LEN, which could not be created (or given its ".tx"
// and ".replace" siblings) as a file name. So is a key that ends in ".tx" or
// ".replace": those names belong to the objects' internal sibling files
// (FileBackedObject::TX_SUFFIX, REPLACE_SUFFIX), which transactions,
// replace_with_file() and copy_object() create and remove.
//
// copy_object() is atomic: the copy is written into dest's ".replace"
// sibling, synced and renamed into place, so a process killed part-way
// leaves no partial dest (and a retry of the copy succeeds).
//
// The store takes no lock. Callers must not create, delete or copy one key
// from several threads or processes at once; handles on one key do not
// coordinate, except that only one transaction at a time runs on a key.
#ifndef NUBIX_STORAGE_FILEBACKEDOBJECTSTORE_H
#define NUBIX_STORAGE_FILEBACKEDOBJECTSTORE_H

#include <climits>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "nubix/debug/Logger.h"
#include "nubix/storage/FileBackedObject.h"
#include "nubix/thread/Atomic.h"

namespace nubix {

// Owns one FileBackedObject; destroying the handle destroys the object.
typedef std::unique_ptr<FileBackedObject> FileBackedObjectHandle;

class FileBackedObjectStore : public Logger {
 public:
  // Counts reported by get_stats().
  struct Stats {
    Stats() : total_objects_(0), open_handles_(0) {}
    unsigned int total_objects_;  // entries in the root
    unsigned int open_handles_;   // always 0
  };

  // Opens the root, creating it and any missing parents. Fatal when the
  // root cannot be examined or has none of the owner's permission bits.
  explicit FileBackedObjectStore(const std::string& root);

  // Creates the empty object file: 0, or -1 when the key exists or is
  // refused.
  int new_object(const std::string& key);
  // A new, independent object on the key's file. The key must exist
  // (fatal otherwise): check with object_exists() first.
  FileBackedObjectHandle get_handle(const std::string& key, int flags);
  // stat(2) of the object's path succeeds; false for refused keys.
  bool object_exists(const std::string& key);
  // Removes the object file: 0, or -1 when the key does not exist or is
  // refused. Handles already given out are not told.
  int del_object(const std::string& key);
  // Copies src to the new key dest, atomically (see the class comment): 0,
  // or -1 when src does not exist, dest exists, or either key is refused.
  int copy_object(const std::string& src, const std::string& dest);

  Stats get_stats() const;
  // The keys in directory order (".tx" files of running transactions
  // included). Empty when the root cannot be read.
  void get_object_names(std::vector<std::string>* names);

  const std::string& root() const { return root_; }

  // Longest key accepted: a file name less the room for the longest sibling
  // suffix that FileBackedObject appends (".replace").
  static constexpr size_t MAX_KEY_LEN = NAME_MAX - 8;

  // Whether key may name an object file (see the class comment).
  static bool valid_key(const std::string& key);

 private:
  std::string object_path(const std::string& key) const { return root_ + "/" + key; }
  // valid_key(), logging a refusal.
  bool check_key(const std::string& key) const;

  std::string root_;
  atomic_t open_handles_;
};

}  // namespace nubix

#endif  // NUBIX_STORAGE_FILEBACKEDOBJECTSTORE_H
