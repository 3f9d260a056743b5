// I/O clients: a FileIOClient writes and reads a file with the "all"
// forms, and an FdIOClient over a pipe shows the two ways a blocked read
// ends early: a time limit (IOTIMEOUT) and a Notifier from another thread
// (IOINTR).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/io/FdIOClient.h"
#include "nubix/io/FileIOClient.h"
#include "nubix/io/IO.h"
#include "nubix/io/Notifier.h"
#include "nubix/thread/Thread.h"

namespace {

// Blocks in a read with no time limit until the notifier fires.
class Reader : public nubix::Thread {
 public:
  explicit Reader(nubix::FdIOClient* client) : Thread("reader"), client_(client) {}
  void run() override {
    char c;
    result_ = client_->read(&c, 1);
  }
  int result_ = 0;

 private:
  nubix::FdIOClient* const client_;
};

}  // namespace

int main() {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");

  // Files: open() returns the descriptor, or -1 (errno set, and *errnop
  // when given); writeall() returns the whole length or a negative
  // IOTimeoutReturn_t.
  char path[] = "/tmp/nubix-io-example-XXXXXX";
  int tmp = mkstemp(path);
  if (tmp < 0) return 1;
  close(tmp);
  const std::string text = "one line of text\n";
  {
    nubix::FileIOClient f;
    if (f.open(path, O_WRONLY | O_TRUNC) < 0) return 1;
    if (f.writeall(text.data(), text.size()) != static_cast<int>(text.size())) return 1;
    if (f.close() != 0) return 1;
  }
  nubix::FileIOClient f;
  int err = 0;
  if (f.open("/nonexistent/file", O_RDONLY, &err) != -1 || err != ENOENT) return 1;
  if (f.open(path, O_RDONLY) < 0) return 1;
  char back[64] = {0};
  // A read "all" form that meets the end of the file early returns the
  // bytes it got: anything short of the length asked for is a failure.
  int n = f.readall(back, sizeof(back));
  if (n != static_cast<int>(text.size()) || text != back) return 1;
  f.unlink();
  f.close();

  // Pipes and sockets: FdIOClient owns the descriptor it is given, and
  // the Notifier too (it deletes it): hand it a new one, keep only a
  // pointer for notify().
  int fds[2];
  if (pipe(fds) != 0) return 1;
  nubix::Notifier* wake = new nubix::Notifier("/example/wake");
  nubix::FdIOClient in(fds[0], wake);
  nubix::FdIOClient out(fds[1]);

  char c;
  int r = in.timeout_read(&c, 1, 50);
  printf("empty pipe, 50 ms limit: %s\n", nubix::IO::ioerr2str(r));
  if (r != nubix::IOTIMEOUT) return 1;

  Reader reader(&in);
  if (reader.start() != 0) return 1;
  usleep(50 * 1000);
  wake->notify();  // any thread may call it; the read returns IOINTR
  reader.join();
  printf("blocked read, notified: %s\n", nubix::IO::ioerr2str(reader.result_));
  if (reader.result_ != nubix::IOINTR) return 1;

  if (out.writeall("x", 1) != 1 || in.read(&c, 1) != 1 || c != 'x') return 1;
  return 0;
}
