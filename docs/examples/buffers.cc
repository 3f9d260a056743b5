// Buffers and settings: an ExpandableBuffer collects bytes of unknown
// length, a StringBuffer formats text, and an OptParser reads typed
// settings from "name=value" words and from a settings file.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/Opt.h"
#include "nubix/util/OptParser.h"
#include "nubix/util/StringBuffer.h"

int main() {
  nubix::Log::init("-", nubix::LOG_WARN, "", "/nonexistent");

  // ExpandableBuffer: ask for room at the tail, write, then commit the
  // length. Pointers into it are invalid after the next tail_buf().
  nubix::ExpandableBuffer buf;
  for (int i = 0; i < 1000; ++i) {
    char* p = buf.tail_buf(16);
    int n = snprintf(p, 16, "%d,", i);
    buf.incr_len(static_cast<size_t>(n));
  }
  if (buf.len() < 1000 || memcmp(buf.raw_buf(), "0,1,2,", 6) != 0) return 1;

  // StringBuffer: printf-style appends; c_str() stays valid until the
  // next append.
  nubix::StringBuffer sb;
  sb.appendf("%zu bytes, ", buf.len());
  sb.append("done");
  printf("%s\n", sb.c_str());

  // OptParser owns the options; each one writes through the pointer it
  // was given, and words may shorten a name while it stays unambiguous.
  int port = 25;
  std::string host = "localhost";
  bool verbose = false;
  bool port_given = false;
  nubix::OptParser opts;
  opts.addopt(new nubix::IntOpt("port", &port, "<port>", "listening port", &port_given));
  opts.addopt(new nubix::StringOpt("host", &host, "<host>", "host name"));
  opts.addopt(new nubix::BoolOpt("verbose", &verbose, "more messages"));

  const char* bad = nullptr;
  if (!opts.parse("po=2525 host=mx.example.org verbose", &bad)) return 1;
  if (port != 2525 || !port_given || host != "mx.example.org" || !verbose) return 1;

  // A refused word is pointed at; the variables keep what they had.
  if (opts.parse("port=twenty", &bad) || strncmp(bad, "port=twenty", 11) != 0) return 1;

  // A settings file: the same words, several per line, "#" comments. The
  // error text names the file, the line and the word.
  char path[] = "/tmp/nubix-buffers-example-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  std::ofstream(path) << "# settings\nport=587 host=relay.example.org\nfoo=1\n";
  std::string error;
  int r = opts.parse_file(path, &error);
  unlink(path);
  printf("parse_file: %d, %s\n", r, error.c_str());
  if (r != -1 || port != 587 || error.find(":3: bad setting 'foo=1'") == std::string::npos) {
    return 1;
  }
  return 0;
}
