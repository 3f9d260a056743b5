#include "nubix/serialize/BufferedSerializeAction.h"

namespace nubix {

namespace {

const char* const CLASSNAME = "BufferedSerializeAction";
const char* const LOGPATH = "/zeb/serialize/BufferedSerializeAction";

// Every action has the same class name and path. Formatting the path costs
// as much as marshalling a small object, so each action copies it from this
// one, formatted once.
const Logger& logger_prototype() {
  static const Logger proto(CLASSNAME, "%s", LOGPATH);
  return proto;
}

}  // namespace

BufferedSerializeAction::BufferedSerializeAction(action_t action, context_t context, u_char* buf,
                                                 size_t length, int options)
    : SerializeAction(action, context, options),
      Logger(logger_prototype()),
      expandable_buf_(nullptr),
      buf_(buf),
      length_(length),
      offset_(0) {}

BufferedSerializeAction::BufferedSerializeAction(action_t action, context_t context,
                                                 ExpandableBuffer* buf, int options)
    : SerializeAction(action, context, options),
      Logger(logger_prototype()),
      expandable_buf_(buf),
      buf_(nullptr),
      length_(0),
      offset_(0) {
  ASSERT(buf != nullptr);
  expandable_buf_->set_len(0);
}

BufferedSerializeAction::~BufferedSerializeAction() {}

u_char* BufferedSerializeAction::buf() const {
  if (expandable_buf_ != nullptr) {
    return expandable_buf_->buf_len() == 0
               ? nullptr
               : reinterpret_cast<u_char*>(expandable_buf_->raw_buf());
  }
  return buf_;
}

void BufferedSerializeAction::buffer_full() {
  if (Logger::log_enabled(LOG_WARN)) {
    Logger::logf(LOG_WARN, "serialization buffer not large enough");
  }
  signal_error();
}

}  // namespace nubix
