/*
 * Out-of-line half of BufferedSerializeAction: the growable constructor, buf(), and the slow path
 * of next_slice(), which serves the last slice of a fixed array and turns an overrun into the
 * sticky error.
 */
#include "nubix/serialize/BufferedSerializeAction.h"

namespace nubix {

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

u_char* BufferedSerializeAction::next_slice_rest(size_t size) {
  if (error_) return nullptr;
  // has_room() wants strictly more than size left, so an exact fit lands here: with length_ 8,
  // offset_ 4 and size 4 the slice is given and offset_ becomes 8.
  if (size > length_ - offset_) {
    buffer_full();
    return nullptr;
  }
  u_char* p = buf_ + offset_;
  offset_ += size;
  return p;
}

void BufferedSerializeAction::buffer_full() {
  if (Logger::log_enabled(LOG_WARN)) {
    Logger::logf(LOG_WARN, "serialization buffer not large enough");
  }
  signal_error();
}

}  // namespace nubix
