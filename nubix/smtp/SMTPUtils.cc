#include "nubix/smtp/SMTPUtils.h"

#include "nubix/debug/Assert.h"
#include "nubix/debug/Log.h"
#include "nubix/util/Regex.h"

namespace nubix {

namespace {
const char* const LOGPATH = "/nubix/smtp/utils";
}

const char* const SMTPUtils::ADDRESS_PATTERN =
    "([A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)+)";

bool SMTPUtils::extract_address(const std::string& str, std::string* address) {
  Regex pat(ADDRESS_PATTERN, REG_EXTENDED);
  int err = pat.match(str.c_str(), 0);
  if (err != 0) {
    if (log_enabled(LOG_DEBUG, LOGPATH)) {
      logf(LOGPATH, LOG_DEBUG, "extract_address %s failed: %s", str.c_str(),
           pat.regerror_str(err).c_str());
    }
    return false;
  }
  ASSERT(pat.num_matches() >= 1);
  const regmatch_t& m = pat.get_match(0);
  address->assign(str, static_cast<size_t>(m.rm_so), static_cast<size_t>(m.rm_eo - m.rm_so));
  if (log_enabled(LOG_DEBUG, LOGPATH)) {
    logf(LOGPATH, LOG_DEBUG, "extract_address %s -> %s", str.c_str(), address->c_str());
  }
  return true;
}

}  // namespace nubix
