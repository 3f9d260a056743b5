/*
 * Reads a whole file into a string after opening it without following a final symbolic link, then
 * checks through fstat on the open descriptor its type and, for OWNER_ONLY, its owner and mode.
 * Every failure fills *why through failure() and leaves *text empty, its bytes zeroed before
 * clearing, and the stack buffer is zeroed after the read loop.
 */
#include "nubix/util/SecretFile.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "nubix/util/SysCall.h"

namespace nubix {

namespace {

// Fills *why with the path and the reason and returns -1, which the open failure returns directly.
int failure(const std::string& path, const std::string& what, std::string* why) {
  *why = path + ": " + what;
  return -1;
}

}  // namespace

int SecretFile::read(const std::string& path, access_t access, std::string* text,
                     std::string* why) {
  text->clear();
  int fd = SysCall::retry([&] { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (fd < 0) {
    return failure(path, errno == ELOOP ? "a symbolic link (not followed)" : SysCall::error_text(),
                   why);
  }
  struct stat st;
  // Stays -1 unless the read loop reaches end of file, so every other branch ends as a failure.
  int ret = -1;
  char buf[4096];
  // The checks use the descriptor, not the path, so they describe the very file that was opened.
  if (fstat(fd, &st) != 0) {
    failure(path, SysCall::error_text(), why);
  } else if (!S_ISREG(st.st_mode)) {
    failure(path, "not a regular file", why);
  } else if (access == OWNER_ONLY && st.st_uid != geteuid()) {
    failure(path,
            "owned by uid " + std::to_string(st.st_uid) + ", not by the running user (uid " +
                std::to_string(geteuid()) + ")",
            why);
  } else if (access == OWNER_ONLY && (st.st_mode & 077) != 0) {
    char mode[8];
    snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
    failure(path, std::string("mode ") + mode + ", must be 0600 (no access for group or others)",
            why);
  } else {
    for (;;) {
      ssize_t n = SysCall::retry([&] { return ::read(fd, buf, sizeof(buf)); });
      if (n < 0) {
        failure(path, SysCall::error_text(), why);
        break;
      }
      if (n == 0) {
        ret = 0;
        break;
      }
      // Checked before appending, so text never exceeds MAX_SIZE bytes, while a file of exactly
      // MAX_SIZE bytes is accepted.
      if (text->size() + static_cast<size_t>(n) > MAX_SIZE) {
        failure(path, "larger than " + std::to_string(MAX_SIZE) + " bytes", why);
        break;
      }
      text->append(buf, static_cast<size_t>(n));
    }
    explicit_bzero(buf, sizeof(buf));
  }
  close(fd);
  if (ret != 0) {
    explicit_bzero(&(*text)[0], text->size());
    text->clear();
  }
  return ret;
}

}  // namespace nubix
