// An FdIOClient that opens, creates and removes a named file itself and
// remembers its path. It owns its descriptor: destruction closes a file
// still open. path_ is kept apart from the descriptor: set by open(),
// mkstemp() and set_path(), cleared only by unlink(). One thread at a time.
#ifndef NUBIX_IO_FILEIOCLIENT_H
#define NUBIX_IO_FILEIOCLIENT_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "nubix/io/FdIOClient.h"

namespace nubix {

class FileIOClient : public FdIOClient {
 public:
  // Size of the buffer copy_contents() moves bytes through.
  static constexpr size_t COPY_CHUNK = 4096;

  explicit FileIOClient(const char* logpath = "/nubix/io/FileIOClient");
  virtual ~FileIOClient();

  FileIOClient(const FileIOClient&) = delete;
  FileIOClient& operator=(const FileIOClient&) = delete;

  // Remembers path (also when the open fails) and opens it: the descriptor,
  // or -1 with the error number in *errnop when errnop is not null.
  virtual int open(const char* path, int flags, int* errnop = nullptr);
  virtual int open(const char* path, int flags, mode_t mode, int* errnop = nullptr);
  // Closes the descriptor (which is -1 afterwards whatever the result).
  virtual int close();
  // Removes the remembered file and forgets the path; 0 when there is none.
  virtual int unlink();
  virtual int lseek(off_t offset, int whence);
  virtual int truncate(off_t length);
  // Only on a closed client: creates a unique file from temp (filled in
  // place) and opens it; -1 when a file is already open.
  virtual int mkstemp(char* temp);
  // On the remembered path, not the descriptor.
  virtual int stat(struct stat* buf);
  virtual int lstat(struct stat* buf);

  // Opens the remembered path again (asserting there is one); a descriptor
  // still held is replaced, not closed.
  int reopen(int flags, int mode = 0);

  // Copies from this file's position into dest's: len bytes exactly, or up
  // to end of file when len is 0. Returns the bytes copied (INT_MAX for
  // anything longer), or -1 (with a log line) on a read or write error or
  // when the file ends before len. Goes through this client's read() and
  // dest's writeall() (FileUtils::copy_loop, the library's copy engine).
  int copy_contents(FileIOClient* dest, size_t len);

  bool is_open() const { return fd_ != -1; }
  const char* path() const { return path_.c_str(); }
  const std::string& path_str() const { return path_; }
  size_t path_len() const { return path_.length(); }
  void set_path(const std::string& path) { path_ = path; }

 protected:
  std::string path_;
};

}  // namespace nubix

#endif  // NUBIX_IO_FILEIOCLIENT_H
