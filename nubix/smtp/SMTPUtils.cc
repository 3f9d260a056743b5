#include "nubix/smtp/SMTPUtils.h"

#include <string.h>

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/util/Regex.h"

namespace nubix {

namespace {

const char* const LOGPATH = "/nubix/smtp/utils";
// Every character ADDRESS_PATTERN can match.
const char* const ADDRESS_CHARS =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.+-@";
// A local part of 64 characters, the at sign and a domain of 255.
const size_t MAX_ADDRESS_RUN = 64 + 1 + 255;

}  // namespace

const char* const SMTPUtils::ADDRESS_PATTERN =
    "([A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+)";

bool SMTPUtils::extract_address(const std::string& str, std::string* address) {
  Regex pat(ADDRESS_PATTERN, REG_EXTENDED);
  // POSIX matching is quadratic in the length of a run of characters that
  // could start a match (100 KB of letters take tens of seconds), so the
  // text is matched run by run: a match never spans a character outside
  // the pattern's set, which makes the first match of the first run that
  // has one the leftmost match of the whole text. Runs without an at sign
  // cannot match, and runs longer than any address are passed over.
  const char* text = str.c_str();
  const size_t len = strlen(text);  // as far as the C library's matcher reads
  int err = REG_NOMATCH;
  std::string run;
  size_t pos = 0;
  while (pos < len) {
    size_t n = strspn(text + pos, ADDRESS_CHARS);
    if (n == 0) {
      ++pos;
      continue;
    }
    if (n <= MAX_ADDRESS_RUN && memchr(text + pos, '@', n) != nullptr) {
      run.assign(text + pos, n);
      err = pat.match(run.c_str(), 0);
      if (err == 0) {
        ASSERT(pat.num_matches() >= 1);
        const regmatch_t& m = pat.get_match(0);
        address->assign(run, static_cast<size_t>(m.rm_so),
                        static_cast<size_t>(m.rm_eo - m.rm_so));
        if (log_enabled(LOG_DEBUG, LOGPATH)) {
          logf(LOGPATH, LOG_DEBUG, "extract_address %s -> %s", str.c_str(), address->c_str());
        }
        return true;
      }
      if (err != REG_NOMATCH) break;
    }
    pos += n;
  }
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "extract_address %s failed: %s", str.c_str(),
         pat.regerror_str(err).c_str());
  }
  return false;
}

}  // namespace nubix
