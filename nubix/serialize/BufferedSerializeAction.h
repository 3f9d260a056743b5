// BufferedSerializeAction: the common base of the actions that write or read
// one flat run of bytes (Marshal and Unmarshal). It hands out consecutive
// slices of either a caller's fixed array or a caller's ExpandableBuffer, and
// turns a full fixed array into the action's sticky error flag.
//
// The action owns no bytes: the array or the ExpandableBuffer belongs to the
// caller and must outlive the action. Exactly one of the two modes holds for
// the action's whole life. One action object serves one action() call on one
// thread.
#ifndef NUBIX_SERIALIZE_BUFFEREDSERIALIZEACTION_H
#define NUBIX_SERIALIZE_BUFFEREDSERIALIZEACTION_H

#include <sys/types.h>

#include <cstddef>

#include "nubix/debug/Logger.h"
#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/ExpandableBuffer.h"

namespace nubix {

class BufferedSerializeAction : public SerializeAction, public Logger {
 public:
  // Fixed mode over length bytes at buf.
  BufferedSerializeAction(action_t action, context_t context, u_char* buf, size_t length,
                          int options)
      : SerializeAction(action, context, options),
        Logger(logger_prototype()),
        expandable_buf_(nullptr),
        buf_(buf),
        length_(length),
        offset_(0) {}
  // Growable mode; empties buf (keeping its storage).
  BufferedSerializeAction(action_t action, context_t context, ExpandableBuffer* buf,
                          int options);
  ~BufferedSerializeAction() override;

  // A nested object continues in the same byte run, with no framing.
  void process(const char* name, SerializableObject* obj) override {
    (void)name;
    obj->serialize(this);
  }
  using SerializeAction::process;

  // Both bases have a log(); the field-log path accessor is the one meant.
  using SerializeAction::log;

 protected:
  // Actions are never copied; declared only.
  BufferedSerializeAction(const BufferedSerializeAction&);
  BufferedSerializeAction& operator=(const BufferedSerializeAction&) = delete;

  // The next size bytes of the run, or null when an error was signalled
  // before or (fixed mode) when fewer than size bytes remain; the latter
  // signals the error and logs "serialization buffer not large enough" at
  // LOG_WARN. In growable mode the storage may move on the next call, so a
  // slice must not be used once the next one was asked for.
  u_char* next_slice(size_t size) {
    // A fixed array with more than size bytes left first; then a growable
    // buffer (length_ 0). The slice that ends the array and every failure
    // take the out-of-line way.
    if (__builtin_expect(has_room(size), 1)) return next_slice_unchecked(size);
    if (expandable_buf_ != nullptr && !error_) {
      u_char* p = reinterpret_cast<u_char*>(expandable_buf_->tail_buf(size));
      expandable_buf_->incr_len(size);
      return p;
    }
    return next_slice_rest(size);
  }

  // True when next_slice(size) would be answered inline: no error, fixed
  // mode, and more than size bytes left.
  bool has_room(size_t size) const { return !error_ && size < length_ - offset_; }

  // next_slice() without the test, for a size that has_room() allowed.
  u_char* next_slice_unchecked(size_t size) {
    u_char* p = buf_ + offset_;
    offset_ += size;
    return p;
  }

  // Start of the run (null while a growable buffer has no storage).
  u_char* buf() const;
  // Capacity of the run.
  size_t length() const {
    return expandable_buf_ != nullptr ? expandable_buf_->buf_len() : length_;
  }
  // Bytes handed out so far.
  size_t offset() const {
    return expandable_buf_ != nullptr ? expandable_buf_->len() : offset_;
  }

  ExpandableBuffer* const expandable_buf_;  // not owned; null in fixed mode
  u_char* buf_;
  size_t length_;
  size_t offset_;

 private:
  // Every action has the same class name and path. Formatting the path
  // costs as much as marshalling a small object, so each action copies it
  // from this one, formatted once.
  static const Logger& logger_prototype() {
    static const Logger proto("BufferedSerializeAction", "%s",
                              "/zeb/serialize/BufferedSerializeAction");
    return proto;
  }

  // next_slice() of a fixed array at its end, or after an error.
  u_char* next_slice_rest(size_t size);
  void buffer_full();
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_BUFFEREDSERIALIZEACTION_H
