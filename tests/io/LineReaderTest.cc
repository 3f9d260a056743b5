// LineReader over a real socket pair: line ends, the length limit, bytes
// kept for pipelining, time limits and wake-ups.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "nubix/io/FdIOClient.h"
#include "nubix/io/LineReader.h"
#include "nubix/io/Notifier.h"

namespace nubix {
namespace {

// The reading end is a FdIOClient with a notifier; the test writes to the
// other end.
struct Pair {
  int fds[2];
  Notifier* intr;
  FdIOClient* client;
  Pair() {
    EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    intr = new Notifier("/test/lines", true);
    client = new FdIOClient(fds[0], intr);
  }
  ~Pair() {
    delete client;
    close(fds[0]);
    if (fds[1] >= 0) close(fds[1]);
  }
  void send(const std::string& s) { ASSERT_EQ(static_cast<ssize_t>(s.size()), write(fds[1], s.data(), s.size())); }
  void end() {
    close(fds[1]);
    fds[1] = -1;
  }
};

// One result of read_line: the code and, for a line, its text.
struct Got {
  int code;
  std::string line;
};

std::vector<Got> read_all(LineReader* r, int n) {
  std::vector<Got> out;
  for (int i = 0; i < n; ++i) {
    std::string line;
    int code = r->read_line(&line, 2000);
    out.push_back({code, code > 0 ? line : std::string()});
    if (code == IOEOF || code == IOTIMEOUT) break;
  }
  return out;
}

TEST(LineReaderTest, SplitsLinesByTheChosenEnding) {
  struct Case {
    const char* name;
    LineReader::eol_t eol;
    std::string input;
    std::vector<Got> want;
  } cases[] = {
      {"crlf", LineReader::EOL_CRLF, "HELO a\r\n\r\nQUIT\r\n",
       {{8, "HELO a"}, {2, ""}, {6, "QUIT"}, {IOEOF, ""}}},
      // A bare LF or CR is data on a CRLF wire.
      {"bare lf in crlf", LineReader::EOL_CRLF, "a\nb\rc\r\n", {{7, "a\nb\rc"}, {IOEOF, ""}}},
      {"lf", LineReader::EOL_LF, "one\ntwo\r\n\nlast",
       {{4, "one"}, {5, "two"}, {1, ""}, {IOEOF, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    LineReader r(p.client, 100, c.eol);
    p.send(c.input);
    p.end();
    std::vector<Got> got = read_all(&r, 10);
    ASSERT_EQ(c.want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.want[i].code, got[i].code) << i;
      EXPECT_EQ(c.want[i].line, got[i].line) << i;
    }
  }
  // The unfinished last line stays buffered.
  Pair p;
  LineReader r(p.client, 100, LineReader::EOL_LF);
  p.send("x\npartial");
  p.end();
  read_all(&r, 10);
  EXPECT_EQ("partial", std::string(r.buffered_data(), r.buffered()));
}

// A CRLF split between two reads, one byte at a time.
TEST(LineReaderTest, LineEndSplitAcrossReads) {
  Pair p;
  LineReader r(p.client, 100, LineReader::EOL_CRLF);
  std::thread writer([&p] {
    for (char ch : std::string("ab\r\ncd\r\n")) {
      p.send(std::string(1, ch));
      usleep(2000);
    }
  });
  std::string line;
  EXPECT_EQ(4, r.read_line(&line, 5000));
  EXPECT_EQ("ab", line);
  EXPECT_EQ(4, r.read_line(&line, 5000));
  EXPECT_EQ("cd", line);
  writer.join();
}

TEST(LineReaderTest, PipelinedCommandsStayBuffered) {
  Pair p;
  LineReader r(p.client, 100, LineReader::EOL_CRLF);
  p.send("MAIL FROM:<a>\r\nRCPT TO:<b>\r\nDATA\r\nbody bytes");
  std::string line;
  EXPECT_EQ(15, r.read_line(&line));
  EXPECT_EQ("MAIL FROM:<a>", line);
  EXPECT_EQ("RCPT TO:<b>\r\nDATA\r\nbody bytes", std::string(r.buffered_data(), r.buffered()));
  EXPECT_EQ(13, r.read_line(&line));
  EXPECT_EQ(6, r.read_line(&line));
  EXPECT_EQ("DATA", line);
  // The caller takes the body over from here.
  EXPECT_EQ("body bytes", std::string(r.buffered_data(), r.buffered()));
  r.consume(5);
  EXPECT_EQ("bytes", std::string(r.buffered_data(), r.buffered()));
}

// A peer that never ends its line costs at most the limit, gets one
// refusal, and the reader finds the next line after it.
TEST(LineReaderTest, OverlongLineIsRefusedOnceAndSkipped) {
  for (size_t junk : {11u, 5000u, 100000u}) {
    SCOPED_TRACE(junk);
    Pair p;
    LineReader r(p.client, 10, LineReader::EOL_CRLF);
    std::thread writer([&p, junk] {
      p.send(std::string(junk, 'x') + "\r\nok\r\n" + std::string(10, 'y') + "\r\n");
      p.end();
    });
    std::vector<Got> got = read_all(&r, 10);
    writer.join();
    ASSERT_EQ(4u, got.size());
    EXPECT_EQ(LineReader::LINE_TOO_LONG, got[0].code);
    EXPECT_EQ("ok", got[1].line);
    EXPECT_EQ(std::string(10, 'y'), got[2].line);  // exactly the limit is fine
    EXPECT_EQ(IOEOF, got[3].code);
  }
}

TEST(LineReaderTest, TimeLimitCoversTheWholeLineAndNotifierWakes) {
  Pair p;
  LineReader r(p.client, 100, LineReader::EOL_CRLF);
  p.send("half");
  std::string line;
  EXPECT_EQ(IOTIMEOUT, r.read_line(&line, 50));
  EXPECT_EQ(4u, r.buffered());  // nothing lost

  std::thread waker([&p] {
    usleep(50000);
    p.client->interrupt_from_io();
  });
  EXPECT_EQ(IOINTR, r.read_line(&line));
  waker.join();
  p.send(" done\r\n");
  EXPECT_EQ(11, r.read_line(&line, 1000));
  EXPECT_EQ("half done", line);
}

}  // namespace
}  // namespace nubix
