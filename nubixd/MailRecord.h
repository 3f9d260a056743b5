// The records of nubixd's mail drop: one stored message (MailRecord), the
// key of the "messages" table (MailKey), and the journal's record layout.
//
// A MailRecord is a plain value; the mail drop copies it in and out of the
// store. Any thread may use its own records.
//
// Journal records (the data of one checked-log record, see
// nubix/storage/CheckedLog.h), integers most significant byte first:
//
//   offset  size  field
//   0       1     kind: JOURNAL_MESSAGE ('M') or JOURNAL_STATE ('S')
//   1       ...   'M': the message's binary form (Marshal, CONTEXT_LOCAL)
//                 'S': a relay state: the message id, 8 bytes, then the
//                      state, 1 byte (MailRecord::state_t)
#ifndef NUBIXD_MAILRECORD_H
#define NUBIXD_MAILRECORD_H

#include <sys/types.h>

#include <string>
#include <vector>

#include "nubix/serialize/SerializableObject.h"
#include "nubix/serialize/SerializeAction.h"

namespace nubixd {

struct JournalFormat {
  static const size_t KIND_OFFSET = 0;
  static const size_t BODY_OFFSET = 1;
  static const char JOURNAL_MESSAGE = 'M';
  static const char JOURNAL_STATE = 'S';
};

// The key of a message: its id, flattened big-endian, so that the store
// iterates in arrival order.
class MailKey : public nubix::SerializableObject {
 public:
  explicit MailKey(u_int64_t id = 0) : id_(id) {}
  void serialize(nubix::SerializeAction* a) override { a->process("id", &id_); }
  u_int64_t id_;
};

class MailRecord : public nubix::SerializableObject {
 public:
  // Where the message stands with the next hop.
  typedef enum {
    QUEUED = 0,   // waits to be relayed (or no relay is configured)
    RELAYED = 1,  // the next hop took it
    REFUSED = 2,  // the next hop refused it for good (5xx)
  } state_t;

  MailRecord() : id_(0), arrival_us_(0), state_(QUEUED) {}

  // Field names, in order: id, from, rcpt_count, to (once per recipient),
  // arrival_us, md5, state, text.
  void serialize(nubix::SerializeAction* a) override;

  // Sets md5_ to the hex MD5 of text_.
  void compute_md5();
  static std::string md5_hex(const std::string& text);
  static const char* state_name(u_int8_t state);

  u_int64_t id_;
  std::string from_;
  std::vector<std::string> to_;
  u_int64_t arrival_us_;  // microseconds since the epoch
  std::string md5_;       // 32 lower-case hex digits of the text's MD5
  u_int8_t state_;        // state_t
  std::string text_;      // as received: lines ending in CRLF, dots unstuffed
};

}  // namespace nubixd

#endif  // NUBIXD_MAILRECORD_H
