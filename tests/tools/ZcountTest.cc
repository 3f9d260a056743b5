// zcount run as a real process. Built with zlib: its figures against
// Python's zlib on a table of inputs and levels, standard input, 100 MiB
// streamed through a pipe in bounded memory, unreadable inputs and usage
// errors. Built without: the one-line message and status 1 whatever the
// arguments.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "tests/compat/ElfDynamic.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::ChildResult;
using test::run_child;
using test::TempDir;

// Path of the zcount binary under test; error and usage messages are expected to start with this
// same argv[0].
const std::string kZcount = NUBIX_ZCOUNT;

TEST(ZcountTest, LinksOnlyTheCLibraryAndZlib) {
  test::DynamicInfo info;
  ASSERT_TRUE(test::read_dynamic(kZcount, &info));
  std::set<std::string> allowed;
  if (NUBIX_ZCOUNT_WITH_ZLIB) allowed.insert("libz.so.1");
  EXPECT_EQ(std::vector<std::string>{}, test::needed_beyond(info, NUBIX_TEST_SANITIZED, allowed));
  bool links_zlib =
      std::find(info.needed.begin(), info.needed.end(), "libz.so.1") != info.needed.end();
  EXPECT_EQ(NUBIX_ZCOUNT_WITH_ZLIB != 0, links_zlib);
}

#if NUBIX_ZCOUNT_WITH_ZLIB

const std::string kPython = NUBIX_PYTHON3;

// Builds an argv with zcount's path in front of args.
std::vector<std::string> zcount(std::vector<std::string> args) {
  args.insert(args.begin(), kZcount);
  return args;
}

// Deterministic test data.
std::string random_bytes(size_t n, unsigned seed) {
  // Each seed gives a fixed, reproducible byte sequence, so inputs differ between seeds but never
  // between runs.
  std::string s(n, '\0');
  for (char& c : s) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 16);
  }
  return s;
}

// Cycles through 100 distinct lines, which compresses well. resize() cuts to exactly n bytes,
// possibly mid-line.
std::string repetitive_text(size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) {
    s += "line " + std::to_string(i % 100) + " of the same old story\n";
  }
  s.resize(n);
  return s;
}

// What Python's zlib.compress gives, "<bytes> <compressed>" per file.
std::vector<std::string> python_figures(const std::vector<std::string>& files, int level) {
  // The reference figures are len(data) and the length of zlib.compress's whole output at the
  // given level. zcount's two numbers must equal these.
  std::vector<std::string> cmd = {
      kPython, "-c",
      "import sys, zlib\n"
      "level = int(sys.argv[1])\n"
      "for name in sys.argv[2:]:\n"
      "    data = open(name, 'rb').read()\n"
      "    print(len(data), len(zlib.compress(data, level)))\n",
      std::to_string(level)};
  cmd.insert(cmd.end(), files.begin(), files.end());
  ChildResult r = run_child(cmd);
  EXPECT_EQ(0, r.exit_code) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ZcountTest, FiguresMatchZlibAtEveryLevel) {
  TempDir dir;
  // Covers the empty input, one byte, input spanning several reads, highly compressible text, and
  // a mix of compressible and incompressible parts.
  const struct {
    const char* name;
    std::string data;
  } inputs[] = {
      {"empty", ""},
      {"one", "x"},
      {"random", random_bytes(300 * 1024, 7)},  // beyond one read buffer
      {"repetitive", repetitive_text(1 << 20)},
      {"mixed", repetitive_text(200000) + random_bytes(70000, 3) + repetitive_text(150000)},
  };
  std::vector<std::string> files;
  for (const auto& in : inputs) {
    files.push_back(dir.file(in.name));
    ASSERT_TRUE(test::write_file(files.back(), in.data));
  }
  for (int level : {-1, 0, 1, 6, 9}) {  // -1: no -l, the default 6
    SCOPED_TRACE(testing::Message() << "level " << level);
    std::vector<std::string> args;
    if (level >= 0) args = {"-l", std::to_string(level)};
    args.insert(args.end(), files.begin(), files.end());
    ChildResult r = run_child(zcount(args));
    ASSERT_EQ(0, r.exit_code) << r.err;
    EXPECT_EQ("", r.err);

    // A level of -1 means no -l option was given, so the reference is computed at level 6.
    std::vector<std::string> expect = python_figures(files, level < 0 ? 6 : level);
    ASSERT_EQ(files.size(), expect.size());
    std::string want;
    unsigned long long bytes = 0, compressed = 0;
    // Each expected line is "<bytes> <compressed> <name>", and the totals add the columns. For
    // example, "5 13" and "1 9" would give "6 22 total".
    for (size_t i = 0; i < files.size(); ++i) {
      want += expect[i] + " " + files[i] + "\n";
      unsigned long long b, c;
      ASSERT_EQ(2, sscanf(expect[i].c_str(), "%llu %llu", &b, &c));
      bytes += b;
      compressed += c;
    }
    want += std::to_string(bytes) + " " + std::to_string(compressed) + " total\n";
    EXPECT_EQ(want, r.out);
  }
}

TEST(ZcountTest, ReadsStandardInput) {
  TempDir dir;
  std::string file = dir.file("text");
  ASSERT_TRUE(test::write_file(file, repetitive_text(100000)));
  std::string one = python_figures({file}, 9)[0];
  // The file as standard input, alone and as "-" between named inputs.
  ChildResult r = run_child({"/bin/sh", "-c", "exec \"$0\" -l9 < \"$1\"", kZcount, file});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ(one + " -\n", r.out);
  // The file is read twice, once by name and once as "-" redirected from it, so the totals are
  // exactly double one file's figures.
  r = run_child({"/bin/sh", "-c", "exec \"$0\" -l 9 \"$1\" - < \"$1\"", kZcount, file});
  EXPECT_EQ(0, r.exit_code);
  unsigned long long b, c;
  ASSERT_EQ(2, sscanf(one.c_str(), "%llu %llu", &b, &c));
  EXPECT_EQ(one + " " + file + "\n" + one + " -\n" + std::to_string(2 * b) + " " +
                std::to_string(2 * c) + " total\n",
            r.out);
}

// A child with its standard input and output on pipes.
struct Piped {
  // pid stays -1 if a pipe cannot be made; the test asserts pid > 0 before using the descriptors.
  pid_t pid = -1;
  int in = -1;   // the child's standard input
  int out = -1;  // the child's standard output

  explicit Piped(const std::vector<std::string>& argv) {
    int to[2], from[2];
    // Without O_CLOEXEC, the second Piped child would inherit the first child's input write end.
    // The first child would then never see end of input.
    if (pipe2(to, O_CLOEXEC) != 0 || pipe2(from, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    // argv is built before fork, so the child only calls dup2, execv and _exit.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      execv(args[0], args.data());
      // _exit skips atexit handlers and stdio flushing of the copied test process if execv fails.
      _exit(127);
    }
    // The parent drops the child's ends; otherwise reading out would never reach end of file.
    close(to[0]);
    close(from[1]);
    in = to[1];
    out = from[0];
  }

  // Closes the input, reads the output to its end and reaps the child.
  std::string finish(int* status, struct rusage* ru) {
    close(in);
    std::string s;
    char buf[4096];
    ssize_t n;
    // Keeps reading after data or EINTR, and stops on end of file or any other error.
    while ((n = read(out, buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) s.append(buf, static_cast<size_t>(n));
    }
    close(out);
    while (wait4(pid, status, 0, ru) < 0 && errno == EINTR) {
    }
    return s;
  }
};

// Loops over partial writes and retries EINTR. It returns false on an error such as EPIPE or on a
// zero-length write.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

TEST(ZcountTest, Streams100MiBInBoundedMemory) {
  // With SIGPIPE ignored, a child that dies early makes write_all fail with EPIPE instead of
  // killing the test process.
  signal(SIGPIPE, SIG_IGN);
  // zcount and Python's streaming zlib read the same bytes from two pipes;
  // the data exists only one chunk at a time.
  Piped ours(zcount({}));
  Piped peer({kPython, "-c",
              "import sys, zlib\n"
              "z = zlib.compressobj(6)\n"
              "n = c = 0\n"
              "while True:\n"
              "    b = sys.stdin.buffer.read(1 << 20)\n"
              "    if not b: break\n"
              "    n += len(b)\n"
              "    c += len(z.compress(b))\n"
              "c += len(z.flush())\n"
              "print(n, c)\n"});
  ASSERT_GT(ours.pid, 0);
  ASSERT_GT(peer.pid, 0);
  // 100 chunks of 1 MiB each. Every chunk is written to both children before the next, and each
  // child must keep reading for the pipes not to block.
  const size_t kTotal = size_t{100} << 20, kChunk = 1 << 20;
  std::string noise = random_bytes(4096, 11);
  // The text is 512 bytes short of a chunk, so appending 512 noise bytes makes every chunk exactly
  // kChunk long.
  const std::string text = repetitive_text(kChunk - 512);
  std::string chunk;
  for (size_t done = 0; done < kTotal; done += kChunk) {
    // Text with a little noise, different in every chunk.
    chunk = text;
    char mark[16];
    // Twelve zero-padded digits of the offset, for example "000001048576" for the second chunk;
    // with the NUL they fit in mark's 16 bytes.
    snprintf(mark, sizeof(mark), "%012zu", done);
    chunk.replace(0, 12, mark);
    // The offset is chunk index × 512 modulo 3584. Chunk 7 gives 0 and chunk 8 gives 512, so the
    // 512-byte slice always stays inside the 4096 noise bytes.
    chunk += noise.substr((done / kChunk * 512) % (noise.size() - 512), 512);
    ASSERT_TRUE(write_all(ours.in, chunk.data(), chunk.size()));
    ASSERT_TRUE(write_all(peer.in, chunk.data(), chunk.size()));
  }
  int st_ours, st_peer;
  struct rusage ru_ours, ru_peer;
  std::string got = ours.finish(&st_ours, &ru_ours);
  std::string want = peer.finish(&st_peer, &ru_peer);
  ASSERT_TRUE(WIFEXITED(st_ours) && WEXITSTATUS(st_ours) == 0);
  ASSERT_TRUE(WIFEXITED(st_peer) && WEXITSTATUS(st_peer) == 0);
  // Python prints "n c\n". Dropping the newline and adding " -" gives zcount's single stdin line,
  // with no total.
  EXPECT_EQ(want.substr(0, want.size() - 1) + " -\n", got);
  // Confirms the reference really saw all 104857600 bytes.
  EXPECT_EQ(0, want.compare(0, std::to_string(kTotal).size() + 1, std::to_string(kTotal) + " "));
  // ru_maxrss is in KiB; a sanitizer build needs more, still far below the input.
  EXPECT_LT(ru_ours.ru_maxrss, 48 * 1024) << "peak resident KiB";
}

// A missing file (ENOENT) and a directory (EISDIR) are reported in argument order and make the
// status 1. The readable file is still counted, and its figures alone form the total.
TEST(ZcountTest, ReportsUnreadableInputsAndCountsTheRest) {
  TempDir dir;
  std::string good = dir.file("good");
  ASSERT_TRUE(test::write_file(good, "hello, hello, hello\n"));
  std::string missing = dir.file("missing");
  std::string figures = python_figures({good}, 6)[0];
  ChildResult r = run_child(zcount({missing, good, dir.path()}));
  EXPECT_EQ(1, r.exit_code);
  EXPECT_EQ(figures + " " + good + "\n" + figures + " total\n", r.out);
  EXPECT_EQ(kZcount + ": " + missing + ": " + strerror(ENOENT) + "\n" +  //
                kZcount + ": " + dir.path() + ": " + strerror(EISDIR) + "\n",
            r.err);
}

TEST(ZcountTest, BadOptionsPrintTheUsageLine) {
  // Rows cover a level out of range, non-numeric, empty or negative; -l without a value; and
  // unknown options. Each must exit 2 with the one-line usage on standard error.
  const std::vector<std::string> cases[] = {
      {"-l", "10"}, {"-l", "x"}, {"-l", ""}, {"-l", "-1"}, {"-l"}, {"-x"}, {"-l", "6", "-q", "f"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    ChildResult r = run_child(zcount(args));
    EXPECT_EQ(2, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("usage: " + kZcount + " [-l level] [file...]\n", r.err);
  }
}

#else  // built without zlib

// Invoking the binary through a symlink under another name shows that the message is prefixed with
// argv[0] as given. The result is the same whatever the arguments.
TEST(ZcountTest, SaysZlibIsRequired) {
  TempDir dir;
  std::string other = dir.file("othername");
  ASSERT_EQ(0, symlink(kZcount.c_str(), other.c_str()));
  const std::vector<std::string> cases[] = {
      {kZcount}, {kZcount, "-l", "6", "somefile"}, {kZcount, "-x", "--", "-"}, {other, "a"},
  };
  for (const auto& argv : cases) {
    SCOPED_TRACE(testing::PrintToString(argv));
    ChildResult r = run_child(argv);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(argv[0] + ": zlib required\n", r.err);
  }
}

#endif

}  // namespace
}  // namespace nubix
