// The hex dump layout, and ProgressPrinter's elapsed-time text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <regex.h>
#include <string>

#include "nubix/util/HexDumpBuffer.h"
#include "nubix/util/ProgressPrinter.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

std::string dump(const std::string& bytes) {
  HexDumpBuffer b(4);
  b.append(reinterpret_cast<const u_char*>(bytes.data()), bytes.size());
  return b.hexify();
}

// Last line of any dump whose bytes fill whole lines, the empty dump included: 40 blanks stand
// where offset and hex would be, then the separator with no text after it.
const std::string kFill = std::string(40, ' ') + " |  \n";

TEST(HexDumpBufferTest, Layouts) {
  // Hex is padded so the separator starts at column 47: "0000000 4142 43" is 15 characters and 32
  // blanks make 47; NUL, 0xff, tab and line feed show as dots.
  struct Case {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", kFill},
      {"ABC", "0000000 4142 43" + std::string(32, ' ') + " |  ABC\n"},
      {"ABCDEFGHIJKLMNOP",
       "0000000 4142 4344 4546 4748 494a 4b4c 4d4e 4f50 |  ABCDEFGHIJKLMNOP\n" + kFill},
      // The second line's offset, a line feed and a space, padding of an
      // odd-length tail.
      {"0123456789abcdef\n x",
       "0000000 3031 3233 3435 3637 3839 6162 6364 6566 |  0123456789abcdef\n"
       "0000010 0a20 78" + std::string(32, ' ') + " |  . x\n"},
      {std::string("\x00\xff\t~", 4), "0000000 00ff 097e" + std::string(30, ' ') + " |  ...~\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.text, dump(c.bytes)) << c.bytes;
}

TEST(HexDumpBufferTest, EveryLineLinesUpAndHexifyLeavesTheBuffer) {
  HexDumpBuffer b;
  std::string all;
  for (int i = 0; i < 100; ++i) {
    u_char c = static_cast<u_char>(i * 7);
    b.append(&c, 1);
    all.push_back(static_cast<char>(c));
    std::string text = b.hexify();
    EXPECT_EQ(text, b.hexify());
    EXPECT_EQ(static_cast<size_t>(i + 1), b.len());
    size_t lines = 0;
    for (size_t pos = 0; pos < text.size(); ++lines) {
      size_t nl = text.find('\n', pos);
      ASSERT_NE(std::string::npos, nl);
      // Lines with bytes put the separator at column 47; the closing fill
      // line after a full last line is 40 spaces wide.
      bool fill_line = nl + 1 == text.size() && (i + 1) % 16 == 0;
      size_t sep = fill_line ? 40 : 47;
      EXPECT_EQ(" |  ", text.substr(pos + sep, 4)) << text;
      pos = nl + 1;
    }
    // n bytes make n / 16 + 1 lines: 15 make one line, 16 make a full line plus the fill line, and
    // 17 make a full and a partial line.
    EXPECT_EQ(static_cast<size_t>(i + 1) / 16 + 1, lines);
  }
  // raw_buf() still holds every appended byte in order after all the hexify() calls.
  EXPECT_EQ(0, memcmp(all.data(), b.raw_buf(), all.size()));
}

TEST(ProgressPrinterTest, ElapsedMilliseconds) {
  // Elapsed time truncates to whole milliseconds: 10.500000 to 10.505999 is 5999 microseconds, so
  // 5.
  struct Case {
    timeval start, end;
    u_int32_t ms;
  } cases[] = {
      {{1, 0}, {2, 234000}, 1234},
      {{10, 500000}, {10, 505999}, 5},
      {{1, 999000}, {3, 1000}, 1002},  // microseconds borrow
      {{7, 7}, {7, 7}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(c.ms, ProgressPrinter::elapsed_ms(c.start, c.end));
}

// Captures standard output into a file while alive.
class StdoutCapture {
 public:
  // Flushes first so earlier text stays out of the file, keeps a copy of descriptor 1 for
  // finish(), and points 1 at the file; fclose leaves the copy dup2 made open.
  StdoutCapture() : path_(dir_.file("out")) {
    fflush(stdout);
    saved_ = dup(1);
    FILE* f = fopen(path_.c_str(), "w");
    dup2(fileno(f), 1);
    fclose(f);
  }
  std::string finish() {
    fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    std::string s;
    test::read_file(path_, &s);
    return s;
  }

 private:
  // Declared before path_, so it is built first and path_'s initializer can use it.
  test::TempDir dir_;
  std::string path_;
  int saved_;
};

class BackdatedPrinter : public ProgressPrinter {
 public:
  BackdatedPrinter() : ProgressPrinter(nullptr) {}
  // Works in whole microseconds so tv_usec borrows from tv_sec: 10.000500 s moved back 1234 ms is
  // 8766500 us, that is 8 s and 766500 us.
  void backdate_ms(int ms) {
    long long us = static_cast<long long>(start_.tv_sec) * 1000000 + start_.tv_usec - ms * 1000LL;
    start_.tv_sec = us / 1000000;
    start_.tv_usec = us % 1000000;
  }
};

TEST(ProgressPrinterTest, PrintsTheStepAndTheTimeItTook) {
  StdoutCapture cap;
  BackdatedPrinter p;  // prints nothing yet
  p.start("loading %s...", "rules");
  p.backdate_ms(1234);
  p.done(" %d done", 3);
  p.start("step %d", 2);
  p.done("%s", "");
  ProgressPrinter quiet;  // no text at all
  quiet.done("x");
  std::string out = cap.finish();
  regex_t re;
  // Anchored at both ends, so no other output may appear; the backdated step shows 1.234 or 1.235
  // seconds, and done("%s", "") adds nothing before the time.
  ASSERT_EQ(0, regcomp(&re,
                       "^loading rules\\.\\.\\. 3 done \\(1\\.23[45] secs\\)\n"
                       "step 2 \\(0\\.00[0-9] secs\\)\n"
                       "x \\(0\\.00[0-9] secs\\)\n$",
                       REG_EXTENDED | REG_NOSUB));
  EXPECT_EQ(0, regexec(&re, out.c_str(), 0, nullptr, 0)) << out;
  regfree(&re);
}

}  // namespace
}  // namespace nubix
