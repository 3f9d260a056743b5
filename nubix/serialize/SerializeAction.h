// Base of every serialization action: the visitor that an object's
// serialize() method drives field by field. Actions never own the objects
// they visit. Failure is sticky: once signal_error() ran, error() stays true
// and the action stops producing or consuming data.
#ifndef NUBIX_SERIALIZE_SERIALIZEACTION_H
#define NUBIX_SERIALIZE_SERIALIZEACTION_H

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "nubix/serialize/Serialize.h"
#include "nubix/serialize/SerializableObject.h"
#include "nubix/util/BufferCarrier.h"

namespace nubix {

class SerializeAction : public Serialize {
 public:
  SerializeAction(action_t action, context_t context, int options = 0)
      : action_(action), context_(context), options_(options), log_(nullptr), error_(false) {}

  // begin_action(), obj->serialize(this), end_action(); 0 when no error.
  // Inline, so that a caller that knows the action's class calls its
  // begin_action() and end_action() directly.
  virtual int action(SerializableObject* obj) {
    begin_action();
    obj->serialize(this);
    end_action();
    return error() ? -1 : 0;
  }
  virtual void begin_action() {}
  virtual void end_action() {}

  virtual void process(const char* name, SerializableObject* obj);
  virtual void process(const char* name, u_int64_t* i) = 0;
  virtual void process(const char* name, u_int32_t* i) = 0;
  virtual void process(const char* name, u_int16_t* i) = 0;
  virtual void process(const char* name, u_int8_t* i) = 0;
  virtual void process(const char* name, bool* b) = 0;
  virtual void process(const char* name, u_char* bp, u_int32_t len) = 0;
  virtual void process(const char* name, BufferCarrier<unsigned char>* carrier) = 0;
  virtual void process(const char* name, BufferCarrier<unsigned char>* carrier,
                       u_char terminator) = 0;
  virtual void process(const char* name, std::string* s) = 0;
  virtual void process(const char* name, int64_t* i);
  virtual void process(const char* name, int32_t* i);
  virtual void process(const char* name, int16_t* i);
  virtual void process(const char* name, int8_t* i);
  virtual void process(const char* name, char* bp, u_int32_t len);
  virtual void process(const char* name, BufferCarrier<char>* carrier);
  virtual void process(const char* name, BufferCarrier<char>* carrier, char terminator);
  virtual void process(const char* name, const InAddrPtr& addr);
  virtual ~SerializeAction() {}

  bool error() const { return error_; }
  action_t action_code() const { return action_; }
  context_t context() const { return context_; }
  int options() const { return options_; }

  // When set, the binary actions log every field under this path.
  const char* log() const { return log_; }
  void set_log(const char* path) { log_ = path; }

 protected:
  void signal_error() { error_ = true; }

  action_t action_;
  context_t context_;
  int options_;
  const char* log_;
  bool error_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_SERIALIZEACTION_H
