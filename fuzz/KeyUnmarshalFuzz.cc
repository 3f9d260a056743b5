// libFuzzer target for KeyUnmarshal. The first input byte picks the border
// (none, "/" or "<->"); the rest is the key, read into a record with every
// field form. The read must stay inside the key (an exact-size heap copy,
// so ASan sees any over-read), must not allocate from a length the key
// does not hold, must not stop the process, and what it accepts must write
// back to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzRecord.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/KeySerialize.h"

using namespace nubix;

namespace {

std::string key_of(const fuzz::FuzzRecord& r, const char* border) {
  ExpandableBuffer eb;
  KeyMarshal m(&eb, border);
  if (m.action(&r) != 0) abort();
  return std::string(eb.raw_buf(), eb.len());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Log::init("/dev/null", LOG_DEBUG, "", "/nonexistent/debug-rules");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static const char* const borders[] = {nullptr, "/", "<->"};
  const char* border = borders[data[0] % 3];
  ++data;
  --size;
  std::unique_ptr<char[]> in(new char[size == 0 ? 1 : size]);
  if (size != 0) memcpy(in.get(), data, size);
  fuzz::FuzzRecord r;
  KeyUnmarshal u(in.get(), static_cast<u_int32_t>(size), border);
  const int ret = u.action(&r);
  if ((ret == 0) == u.error()) abort();
  if (ret != 0) return 0;

  const std::string once = key_of(r, border);
  fuzz::FuzzRecord r2;
  KeyUnmarshal u2(once.data(), static_cast<u_int32_t>(once.size()), border);
  if (u2.action(&r2) != 0) abort();
  if (key_of(r2, border) != once) abort();
  return 0;
}
