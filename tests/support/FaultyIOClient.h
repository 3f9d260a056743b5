// FaultyIOClient: an FdIOClient over a real descriptor that injects write
// faults, so that tests see what the checked log, the streams and the
// file-backed objects do when a write fails: the Nth write call fails with
// a chosen errno, or the "disk" fills up after a number of bytes (the write
// that crosses the limit is cut short, the next one fails with ENOSPC, as a
// full file system behaves). Reads and file_size() go to the file, unless
// a size is forced with report_size().
//
// Also IOClientOutStream, an OutByteStream that writes through any
// IOClient (one writeall per write), to run the stream serializer over it.
//
// One thread per object, like the client it stands in for.
#ifndef NUBIX_TESTS_SUPPORT_FAULTYIOCLIENT_H
#define NUBIX_TESTS_SUPPORT_FAULTYIOCLIENT_H

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

#include "nubix/io/ByteStream.h"
#include "nubix/io/FdIOClient.h"

namespace nubix {
namespace test {

class FaultyIOClient : public FdIOClient {
 public:
  explicit FaultyIOClient(int fd) : FdIOClient(fd, nullptr, "/test/faulty") {}

  // The nth write call from now on (1-based, every write form counts once)
  // fails with err; 0 turns it off.
  void fail_write(int nth, int err = EIO) {
    fail_at_ = nth == 0 ? 0 : writes_ + nth;
    fail_errno_ = err;
  }
  // Only room more bytes fit; the write that crosses the limit is short,
  // and writes after it fail with ENOSPC.
  void fill_disk_after(size_t room) {
    room_ = room;
    limited_ = true;
  }
  // file_size() reports size instead of the file's (-1: the file's again).
  void report_size(off_t size) { forced_size_ = size; }

  int writes() const { return writes_; }

  int write(const char* bp, size_t len) override {
    struct iovec iov = {const_cast<char*>(bp), len};
    return writev(&iov, 1);
  }
  // Vectors of at most MAX_IOV entries (EINVAL otherwise).
  static const int MAX_IOV = 16;

  int writev(const struct iovec* iov, int iovcnt) override {
    if (iovcnt > MAX_IOV) {
      errno = EINVAL;
      return -1;
    }
    ++writes_;
    if (fail_at_ != 0 && writes_ == fail_at_) {
      errno = fail_errno_;
      return -1;
    }
    if (!limited_) return FdIOClient::writev(iov, iovcnt);
    if (room_ == 0) {
      errno = ENOSPC;
      return -1;
    }
    // Pass on as much of the vector as still fits.
    struct iovec cut[MAX_IOV];
    int n = 0;
    size_t left = room_;
    for (int i = 0; i < iovcnt && left > 0; ++i) {
      cut[n] = iov[i];
      if (cut[n].iov_len > left) cut[n].iov_len = left;
      left -= cut[n].iov_len;
      ++n;
    }
    int cc = FdIOClient::writev(cut, n);
    if (cc > 0) room_ -= static_cast<size_t>(cc);
    return cc;
  }
  int writeall(const char* bp, size_t len) override {
    struct iovec iov = {const_cast<char*>(bp), len};
    return writevall(&iov, 1);
  }
  // The "all" form over the faulty one-call form: continues after a short
  // write, returns the first failure.
  int writevall(const struct iovec* iov, int iovcnt) override {
    if (iovcnt > MAX_IOV) {
      errno = EINVAL;
      return -1;
    }
    struct iovec rest[MAX_IOV];
    int n = 0;
    size_t total = 0;
    for (int i = 0; i < iovcnt; ++i) {
      rest[n++] = iov[i];
      total += iov[i].iov_len;
    }
    size_t done = 0;
    int first = 0;
    while (done < total) {
      int cc = writev(rest + first, n - first);
      if (cc < 0) return cc;
      done += static_cast<size_t>(cc);
      size_t skip = static_cast<size_t>(cc);
      while (first < n && skip >= rest[first].iov_len) {
        skip -= rest[first].iov_len;
        ++first;
      }
      if (first < n) {
        rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + skip;
        rest[first].iov_len -= skip;
      }
    }
    return static_cast<int>(done);
  }
  off_t file_size() override { return forced_size_ >= 0 ? forced_size_ : FdIOClient::file_size(); }

 private:
  int writes_ = 0;
  int fail_at_ = 0;
  int fail_errno_ = EIO;
  bool limited_ = false;
  size_t room_ = 0;
  off_t forced_size_ = -1;
};

class IOClientOutStream : public OutByteStream {
 public:
  explicit IOClientOutStream(IOClient* client) : client_(client) {}
  int begin() override { return 0; }
  int write(const u_char* buf, size_t len) override {
    int cc = client_->writeall(reinterpret_cast<const char*>(buf), len);
    return cc == static_cast<int>(len) ? 0 : -1;
  }
  int end() override { return 0; }

 private:
  IOClient* const client_;  // not owned
};

}  // namespace test
}  // namespace nubix

#endif  // NUBIX_TESTS_SUPPORT_FAULTYIOCLIENT_H
