// libFuzzer target for TextUnmarshal: any bytes are read as the text form
// of a record with every field form. The read must stay inside the input
// (an exact-size heap copy, so ASan sees any over-read), must not stop the
// process, and what it accepts must write back to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/FuzzRecord.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/TextSerialize.h"

using namespace nubix;

namespace {

std::string text_of(const fuzz::FuzzRecord& r) {
  ExpandableBuffer eb;
  TextMarshal m(Serialize::CONTEXT_LOCAL, &eb, 0, nullptr);
  if (m.action(&r) != 0) abort();
  return std::string(eb.raw_buf(), eb.len());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Log::init("/dev/null", LOG_DEBUG, "", "/nonexistent/debug-rules");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<u_char[]> in(new u_char[size == 0 ? 1 : size]);
  if (size != 0) memcpy(in.get(), data, size);
  fuzz::FuzzRecord r;
  TextUnmarshal u(Serialize::CONTEXT_LOCAL, in.get(), size, 0);
  const int ret = u.action(&r);
  if ((ret == 0) == u.error()) abort();
  if (ret != 0) return 0;

  const std::string once = text_of(r);
  fuzz::FuzzRecord r2;
  TextUnmarshal u2(Serialize::CONTEXT_LOCAL, reinterpret_cast<const u_char*>(once.data()),
                   once.size(), 0);
  if (u2.action(&r2) != 0) abort();
  if (text_of(r2) != once) abort();
  return 0;
}
