#include "nubix/util/FileUtils.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "nubix/util/SysCall.h"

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
    ssize_t cc = SysCall::retry([&] { return ::write(fd, buf, len); });
    if (cc < 0) return -1;
    buf += cc;
    len -= static_cast<size_t>(cc);
  }
  return 0;
}

ssize_t copy_readwrite(int in_fd, int out_fd) {
  FileUtils::CopyFailure failure;
  return FileUtils::copy_loop(
      [&](char* buf, size_t n) { return SysCall::retry([&] { return ::read(in_fd, buf, n); }); },
      [&](const char* buf, size_t n) { return write_all(out_fd, buf, n); }, 0,
      FileUtils::MAX_COPY_CHUNK, &failure);
}

// One kernel copy call (copy_file_range or sendfile) until end of file.
// Returns the bytes copied, -1 with errno on failure, or -2 when the call
// does not work for these descriptors and nothing was copied yet.
template <typename Call>
ssize_t copy_kernel(Call call) {
  ssize_t total = 0;
  for (;;) {
    ssize_t cc = SysCall::retry(call);
    if (cc < 0) return total == 0 && unsupported(errno) ? -2 : -1;
    if (cc == 0) {
      // Some file systems report 0 for files they cannot copy; when
      // nothing was copied, let read(2) decide whether the file is empty.
      return total == 0 ? -2 : total;
    }
    total += cc;
  }
}

const size_t KERNEL_CHUNK = 1 << 30;

// Opens dst new (write-only, exclusive, 0644) and copies the whole file src
// into it. Returns dst's descriptor, or -1 with errno (dst then removed).
int copy_to_new_file(const char* src, const char* dst) {
  int in_fd = SysCall::retry([&] { return ::open(src, O_RDONLY | O_CLOEXEC); });
  if (in_fd < 0) return -1;
  int out_fd =
      SysCall::retry([&] { return ::open(dst, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); });
  if (out_fd < 0) {
    int err = errno;
    ::close(in_fd);
    errno = err;
    return -1;
  }
  ssize_t cc = FileUtils::copy_fd(in_fd, out_fd, FileUtils::COPY_AUTO);
  int err = errno;
  ::close(in_fd);
  if (cc < 0) {
    ::close(out_fd);
    ::unlink(dst);
    errno = err;
    return -1;
  }
  return out_fd;
}

}  // namespace

ssize_t FileUtils::copy_fd(int in_fd, int out_fd, copy_method_t method) {
  if (method == COPY_AUTO) {
    ssize_t cc = copy_kernel(
        [&] { return copy_file_range(in_fd, nullptr, out_fd, nullptr, KERNEL_CHUNK, 0); });
    if (cc != -2) return cc;
    method = COPY_SENDFILE;
  }
  if (method == COPY_SENDFILE) {
    ssize_t cc = copy_kernel([&] { return sendfile(out_fd, in_fd, nullptr, KERNEL_CHUNK); });
    if (cc != -2) return cc;
  }
  return copy_readwrite(in_fd, out_fd);
}

int FileUtils::fast_copy(const char* src, const char* dst) {
  int out_fd = copy_to_new_file(src, dst);
  if (out_fd < 0) return -1;
  if (::close(out_fd) != 0) {
    int err = errno;
    ::unlink(dst);
    errno = err;
    return -1;
  }
  return 0;
}

FileUtils::install_t FileUtils::install(int fd, const std::string& tmp, const std::string& path) {
  if (fd >= 0 && SysCall::retry([&] { return ::fsync(fd); }) != 0) return INSTALL_FAILED;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return INSTALL_FAILED;
  return sync_parent_dir(path) == 0 ? INSTALLED : DIR_NOT_SYNCED;
}

int FileUtils::copy_into_place(const std::string& src, const std::string& tmp,
                               const std::string& dst) {
  ::unlink(tmp.c_str());  // a partial copy left by a run that died
  int fd = copy_to_new_file(src.c_str(), tmp.c_str());
  if (fd < 0) return -1;
  install_t r = install(fd, tmp, dst);
  int err = errno;
  ::close(fd);
  if (r == INSTALL_FAILED) ::unlink(tmp.c_str());
  errno = err;
  return r == INSTALLED ? 0 : -1;
}

std::string FileUtils::dirname(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int FileUtils::make_dir(const std::string& path, mode_t mode) {
  if (SysCall::retry([&] { return ::mkdir(path.c_str(), mode); }) != 0) {
    return errno == EEXIST ? 0 : -1;
  }
  return sync_parent_dir(path);
}

int FileUtils::sync_parent_dir(const std::string& path) {
  std::string dir = dirname(path);
  int fd =
      SysCall::retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return -1;
  int ret = SysCall::retry([&] { return ::fsync(fd); });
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
