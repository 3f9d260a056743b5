// Log::dump_rules: the log's rules appended to a StringBuffer. It lives with
// the buffers so that the log core does not depend on them.
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

void Log::dump_rules(StringBuffer* buf) {
  std::string text;
  rules_text(&text);
  buf->append(text);
}

}  // namespace nubix
