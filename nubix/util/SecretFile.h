// SecretFile: reads a small file that holds secrets (passwords, password
// hashes) whole, with the checks such a file deserves: a regular file
// (symbolic links are not followed), of bounded size, and, when asked, one
// that only the running user can read: owned by the effective user and
// without any access for group or others.
//
// Failures come back with a reason that names the file and says what is
// wrong, for the operator; the contents are never part of it. Stateless;
// any thread may call it.
#ifndef NUBIX_UTIL_SECRETFILE_H
#define NUBIX_UTIL_SECRETFILE_H

#include <cstddef>
#include <string>

namespace nubix {

class SecretFile {
 public:
  // Larger files are refused: these files hold a few lines.
  static const size_t MAX_SIZE = 1 << 20;

  typedef enum {
    ANY_OWNER = 0,   // any owner and mode that lets us read it
    OWNER_ONLY = 1,  // owned by the effective user, no group/other bits
  } access_t;

  // 0 with the contents in *text; -1 with the reason in *why.
  static int read(const std::string& path, access_t access, std::string* text,
                  std::string* why);
};

}  // namespace nubix

#endif  // NUBIX_UTIL_SECRETFILE_H
