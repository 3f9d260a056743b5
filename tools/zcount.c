// zcount: how well do files compress? For each input it prints
//
//   <bytes> <compressed> <name>
//
// where compressed is the length of the zlib stream (header, deflate data,
// trailer) that deflate at the chosen level makes of the input.
//
//   zcount [-l level] [file...]
//
// level 0-9, default 6. Without files, or for the name "-", standard input
// is read (and named "-"). With more than one input a last line
// "<bytes> <compressed> total" sums the inputs that were counted. Inputs are
// streamed through fixed buffers, so memory stays bounded whatever their
// size. An input that cannot be read is reported on standard error with the
// system's reason and the others are still counted; the exit status is then
// 1. A bad option or level prints the usage line and exits with 2.
//
// Built without zlib (NUBIX_ZCOUNT_ZLIB undefined), the program only says
// that zlib is required and exits with 1, whatever its arguments.
#define _GNU_SOURCE
#include <stdio.h>

#ifndef NUBIX_ZCOUNT_ZLIB

int main(int argc, char** argv) {
  fprintf(stderr, "%s: zlib required\n", argc > 0 ? argv[0] : "zcount");
  return 1;
}

#else

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>
#include <zlib.h>

// At level 0 deflate writes stored blocks, and it cuts a block short when
// the output space runs low: the count would then depend on the buffer
// sizes. With room in the output buffer for a whole input buffer plus the
// window's 32 KiB and the block headers, every block but the last is a
// full 65535 bytes, as in a one-shot compression of the whole input.
enum {
  IN_BUF_SIZE = 128 * 1024,
  OUT_BUF_SIZE = 256 * 1024,
  DEFAULT_LEVEL = 6,
};
_Static_assert(OUT_BUF_SIZE >= IN_BUF_SIZE + 32 * 1024 + 1024, "output room for stored blocks");

static unsigned char in_buf[IN_BUF_SIZE];
static unsigned char out_buf[OUT_BUF_SIZE];  // compressed bytes are counted, then dropped

typedef struct {
  unsigned long long bytes;
  unsigned long long compressed;
} count_t;

static const char* argv0 = "zcount";

static void report(const char* name, const char* reason) {
  fprintf(stderr, "%s: %s: %s\n", argv0, name, reason);
}

// Runs deflate over fd to its end. 0 and *c set, or -1 after reporting why.
static int count_fd(int fd, const char* name, int level, count_t* c) {
  z_stream z;
  memset(&z, 0, sizeof(z));
  if (deflateInit(&z, level) != Z_OK) {
    report(name, z.msg != NULL ? z.msg : "cannot start deflate");
    return -1;
  }
  count_t sum = {0, 0};
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    ssize_t n = read(fd, in_buf, sizeof(in_buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      report(name, strerror(errno));
      deflateEnd(&z);
      return -1;
    }
    sum.bytes += (unsigned long long)n;
    z.next_in = in_buf;
    z.avail_in = (uInt)n;
    int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = out_buf;
      z.avail_out = sizeof(out_buf);
      rc = deflate(&z, flush);
      sum.compressed += sizeof(out_buf) - z.avail_out;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  *c = sum;
  return 0;
}

static int count_input(const char* name, int level, count_t* c) {
  if (strcmp(name, "-") == 0) return count_fd(0, name, level, c);
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    report(name, strerror(errno));
    return -1;
  }
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  int r = count_fd(fd, name, level, c);
  close(fd);
  return r;
}

static int usage(void) {
  fprintf(stderr, "usage: %s [-l level] [file...]\n", argv0);
  return 2;
}

int main(int argc, char** argv) {
  if (argc > 0) argv0 = argv[0];
  int level = DEFAULT_LEVEL;
  int opt;
  opterr = 0;
  while ((opt = getopt(argc, argv, "l:")) != -1) {
    if (opt != 'l' || optarg[0] < '0' || optarg[0] > '9' || optarg[1] != '\0') return usage();
    level = optarg[0] - '0';
  }

  static char* const stdin_only[] = {"-"};
  char* const* names = argc > optind ? argv + optind : stdin_only;
  int count = argc > optind ? argc - optind : 1;
  int status = 0;
  count_t total = {0, 0};
  for (int i = 0; i < count; ++i) {
    count_t c;
    if (count_input(names[i], level, &c) != 0) {
      status = 1;
      continue;
    }
    printf("%llu %llu %s\n", c.bytes, c.compressed, names[i]);
    total.bytes += c.bytes;
    total.compressed += c.compressed;
  }
  if (count > 1) printf("%llu %llu total\n", total.bytes, total.compressed);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    report("standard output", strerror(errno));
    return 1;
  }
  return status;
}

#endif  // NUBIX_ZCOUNT_ZLIB
