#include "nubix/util/FileUtils.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace nubix {

namespace {

// Errors after which a kernel copy call is known not to work for this pair
// of descriptors, so the next method is tried.
bool unsupported(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP ||
         err == EBADF || err == ETXTBSY || err == EPERM;
}

int write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    ssize_t cc = ::write(fd, buf, len);
    if (cc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    buf += cc;
    len -= static_cast<size_t>(cc);
  }
  return 0;
}

ssize_t copy_readwrite(int in_fd, int out_fd, ssize_t total) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t cc = ::read(in_fd, buf, sizeof(buf));
    if (cc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (cc == 0) return total;
    if (write_all(out_fd, buf, static_cast<size_t>(cc)) != 0) return -1;
    total += cc;
  }
}

const size_t KERNEL_CHUNK = 1 << 30;

}  // namespace

ssize_t FileUtils::copy_fd(int in_fd, int out_fd, copy_method_t method) {
  ssize_t total = 0;
  if (method == COPY_AUTO) {
    for (;;) {
      ssize_t cc = copy_file_range(in_fd, nullptr, out_fd, nullptr, KERNEL_CHUNK, 0);
      if (cc < 0) {
        if (errno == EINTR) continue;
        if (total == 0 && unsupported(errno)) break;
        return -1;
      }
      if (cc == 0) {
        // Some file systems report 0 for files they cannot copy; when
        // nothing was copied, let read(2) decide whether the file is empty.
        if (total == 0) break;
        return total;
      }
      total += cc;
    }
    method = COPY_SENDFILE;
  }
  if (method == COPY_SENDFILE) {
    for (;;) {
      ssize_t cc = sendfile(out_fd, in_fd, nullptr, KERNEL_CHUNK);
      if (cc < 0) {
        if (errno == EINTR) continue;
        if (total == 0 && unsupported(errno)) break;
        return -1;
      }
      if (cc == 0) {
        if (total == 0) break;
        return total;
      }
      total += cc;
    }
  }
  return copy_readwrite(in_fd, out_fd, total);
}

int FileUtils::fast_copy(const char* src, const char* dst) {
  int in_fd = ::open(src, O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return -1;
  int out_fd = ::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    int err = errno;
    ::close(in_fd);
    errno = err;
    return -1;
  }
  ssize_t cc = copy_fd(in_fd, out_fd, COPY_AUTO);
  int err = errno;
  ::close(in_fd);
  if (::close(out_fd) != 0 && cc >= 0) {
    cc = -1;
    err = errno;
  }
  if (cc < 0) {
    ::unlink(dst);
    errno = err;
    return -1;
  }
  return 0;
}

std::string FileUtils::dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int FileUtils::sync_parent_dir(const std::string& path) {
  std::string dir = dirname(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  int ret = ::fsync(fd);
  int err = errno;
  ::close(fd);
  errno = err;
  return ret;
}

int FileUtils::StatFormat::format(char* buf, size_t len) const {
  return snprintf(buf, len,
                  "dev=%llu ino=%llu mode=0%o nlink=%llu uid=%u gid=%u size=%lld "
                  "mtime=%lld.%09ld",
                  static_cast<unsigned long long>(st_.st_dev),
                  static_cast<unsigned long long>(st_.st_ino),
                  static_cast<unsigned>(st_.st_mode),
                  static_cast<unsigned long long>(st_.st_nlink),
                  static_cast<unsigned>(st_.st_uid), static_cast<unsigned>(st_.st_gid),
                  static_cast<long long>(st_.st_size),
                  static_cast<long long>(st_.st_mtim.tv_sec), st_.st_mtim.tv_nsec);
}

}  // namespace nubix
