// PasswordFile: the users a service accepts, read from a file of
// "user:crypt-hash" lines and checked with crypt(3) (libxcrypt).
//
// File format: one "user:hash" per line; blank lines and lines starting with
// "#" are skipped. The hash is a crypt(3) setting string of a strong method
// (yescrypt "$y$", SHA-512 crypt "$6$", and the others libxcrypt does not
// call legacy); a line with another hash, no ":" or an empty user is
// skipped with a warning that names the file and line (never the hash).
// A user listed twice keeps the first line.
//
// check() hashes the password even for an unknown user (with a hash of the
// same method), and compares in constant time, so its time tells nothing
// about which users exist or how much of a hash matched. Nothing it is given
// is logged.
//
// Threads: check() may run on many threads while another calls reload();
// a check sees the old table or the new one, whole.
#ifndef NUBIX_UTIL_PASSWORDFILE_H
#define NUBIX_UTIL_PASSWORDFILE_H

#include <map>
#include <memory>
#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/thread/Mutex.h"

namespace nubix {

class PasswordFile : public Logger {
 public:
  explicit PasswordFile(const std::string& path);

  PasswordFile(const PasswordFile&) = delete;
  PasswordFile& operator=(const PasswordFile&) = delete;

  // Reads the file (again). 0 when the new table is in use; -1 when the file
  // cannot be read (the reason in *why, which may be null, and in the log),
  // and the previous table stays in use. A file without one valid line is
  // read as such: nobody can log in.
  int load(std::string* why = nullptr);

  // True when user is listed and password matches its hash.
  bool check(const std::string& user, const std::string& password) const;

  size_t users() const;
  const std::string& path() const { return path_; }

  // Compares two byte strings in time that depends only on their lengths.
  static bool equal_secret(const std::string& a, const std::string& b);

 private:
  typedef std::map<std::string, std::string> table_t;

  const std::string path_;
  mutable Mutex lock_;  // guards table_ (the pointer, not the table)
  std::shared_ptr<const table_t> table_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_PASSWORDFILE_H
