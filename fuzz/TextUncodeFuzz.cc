// libFuzzer target for TextUncode: any bytes are decoded as a block. The
// decoder must stay inside its input (an exact-size heap copy, so ASan sees
// any over-read) and never stop the process; a block it accepts must
// decode to bytes whose own block decodes to them again, and a block
// written by TextCode must always be accepted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "nubix/serialize/TextCode.h"

using namespace nubix;

namespace {

bool decode(const char* p, size_t n, std::string* out) {
  ExpandableBuffer eb(1);
  TextUncode d(p, n, &eb);
  out->assign(eb.raw_buf(), eb.len());
  return !d.error();
}

// The block of bytes, and what it decodes to; aborts unless it is bytes.
void check_round_trip(const std::string& bytes, int cols, int pad) {
  ExpandableBuffer eb;
  TextCode(bytes.data(), bytes.size(), &eb, cols, pad);
  std::string back;
  // Up to and including the form feed.
  if (!decode(eb.raw_buf(), eb.len() - 1, &back) || back != bytes) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> in(new char[size == 0 ? 1 : size]);
  if (size != 0) memcpy(in.get(), data, size);
  std::string out;
  if (decode(in.get(), size, &out)) check_round_trip(out, TextCodeFormat::COLS, 1);
  // The input as plain bytes, with a width and an indentation from it.
  const int cols = size != 0 ? 1 + data[0] % 80 : 40;
  const int pad = size > 1 ? data[1] % 4 : 0;
  check_round_trip(std::string(reinterpret_cast<const char*>(data), size), cols, pad);
  return 0;
}
