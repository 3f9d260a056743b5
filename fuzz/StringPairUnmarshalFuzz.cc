// libFuzzer target for StringPairSerialize::Unmarshal: the input is a list
// of pairs, one "name=value" a line (a line without "=" is a name with an
// empty value), read into a record with every field form. Missing names and
// bad values must give an error result, never stop the process; values are
// read only inside their text; and what the reader accepts must write back
// to a fixed point.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzRecord.h"
#include "nubix/debug/Log.h"
#include "nubix/serialize/StringPairSerialize.h"

using namespace nubix;

namespace {

typedef StringPairSerialize::rep_t Rep;

Rep pairs_of(const fuzz::FuzzRecord& r) {
  Rep rep;
  StringPairSerialize::Marshal m(&rep);
  if (m.action(&r) != 0) abort();
  return rep;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Log::init("/dev/null", LOG_DEBUG, "", "/nonexistent/debug-rules");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Rep rep;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      rep.emplace_back(line, "");
    } else {
      rep.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    start = end + 1;
  }
  fuzz::FuzzRecord r;
  StringPairSerialize::Unmarshal u(&rep);
  if (size != 0 && (data[0] & 1)) u.set_log("/fuzz/pairs");
  const int ret = u.action(&r);
  if ((ret == 0) == u.error()) abort();
  if (ret != 0) return 0;

  // Written and read back, the record writes the same pairs again.
  Rep once = pairs_of(r);
  fuzz::FuzzRecord r2;
  StringPairSerialize::Unmarshal u2(&once);
  if (u2.action(&r2) != 0) abort();
  if (pairs_of(r2) != once) abort();
  return 0;
}
