// The records of nubixd's mail drop: one stored message (MailRecord) with
// the delivery state of each of its recipients, the key of the "messages"
// table (MailKey), and the journal's record layout.
//
// A MailRecord is a plain value; the mail drop copies it in and out of the
// store. Any thread may use its own records.
//
// Binary form (Marshal), in order: id (8), then FORMAT_TAG (4), from,
// helo, peer, rcpt_count (4), per recipient (field rcpt) its address,
// state (1), code (2) and reply, arrival_us (8), md5, flags (1), attempts (4), next_try_us
// (8), done_us (8), text. Records written before the per-recipient state
// have the from address's length where FORMAT_TAG stands, and are read as
// the old form: id, from, rcpt_count, to (once per recipient), arrival_us,
// md5, state (1: OLD_QUEUED, OLD_RELAYED or OLD_REFUSED), text; their
// recipients all get the matching state (queued, sent, bounced).
//
// Journal records (the data of one checked-log record, see
// nubix/storage/CheckedLog.h), integers most significant byte first:
//
//   offset  size  field
//   0       1     kind
//   1       ...   JOURNAL_MESSAGE ('M'): a message's binary form; replay
//                 puts it when the store lacks it
//                 JOURNAL_UPDATE ('U'): a message's binary form without
//                 its text (text empty); replay takes its delivery state
//                 over into the stored message
//                 JOURNAL_REMOVE ('D'): the message id, 8 bytes; replay
//                 removes the message
//                 JOURNAL_STATE ('S', old): the message id, 8 bytes, then
//                 an old state, 1 byte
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
  static const char JOURNAL_UPDATE = 'U';
  static const char JOURNAL_REMOVE = 'D';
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

// One recipient of a message and where it stands.
struct MailRecipient : public nubix::SerializableObject {
  typedef enum {
    QUEUED = 0,    // not tried yet
    DEFERRED = 1,  // tried, refused for now (code_, reply_: the last reply)
    SENT = 2,      // the next hop took it
    BOUNCED = 3,   // refused for good, or expired (code_, reply_: why)
  } state_t;

  MailRecipient() : state_(QUEUED), code_(0) {}
  explicit MailRecipient(const std::string& address)
      : address_(address), state_(QUEUED), code_(0) {}

  bool done() const { return state_ == SENT || state_ == BOUNCED; }
  static const char* state_name(u_int8_t state);
  // Field names, in order: to, state, code, reply.
  void serialize(nubix::SerializeAction* a) override;

  std::string address_;
  u_int8_t state_;  // state_t
  u_int16_t code_;  // the last reply's code; 0 for none
  std::string reply_;
};

class MailRecord : public nubix::SerializableObject {
 public:
  // The tag that tells the current binary form from the old one: no from
  // address was ever that long.
  static const u_int32_t FORMAT_TAG = 0x4e580002u;
  // The old form's whole-message states.
  static const u_int8_t OLD_QUEUED = 0, OLD_RELAYED = 1, OLD_REFUSED = 2;

  typedef enum {
    HELD = 1 << 0,  // kept from the relay until released
    DSN = 1 << 1,   // a delivery status notification made here
  } flags_t;

  MailRecord()
      : id_(0), arrival_us_(0), flags_(0), attempts_(0), next_try_us_(0), done_us_(0) {}

  void serialize(nubix::SerializeAction* a) override;

  // Every recipient sent or bounced.
  bool done() const;
  // The recipients in state.
  size_t count(u_int8_t state) const;
  // Adds a recipient unless the message has it already (the domain
  // compared without regard to case); true when added.
  bool add_recipient(const std::string& address);
  // The delivery state of other (same id) taken over: recipients, flags,
  // attempts, times.
  void take_state(const MailRecord& other);

  // Sets md5_ to the hex MD5 of text_.
  void compute_md5();
  static std::string md5_hex(const std::string& text);

  u_int64_t id_;
  std::string from_;  // the reverse path; empty for the null sender <>
  std::string helo_;  // the name the client gave in HELO / EHLO
  std::string peer_;  // the client's address, dotted
  std::vector<MailRecipient> rcpts_;
  u_int64_t arrival_us_;  // microseconds since the epoch
  std::string md5_;       // 32 lower-case hex digits of the text's MD5
  u_int8_t flags_;        // flags_t
  u_int32_t attempts_;    // relay attempts so far
  u_int64_t next_try_us_;  // the next attempt not before; 0: at once
  u_int64_t done_us_;      // when the last recipient was done; 0 while not
  std::string text_;       // as received: lines ending in CRLF, dots unstuffed

 private:
  void serialize_old(nubix::SerializeAction* a, u_int32_t from_len);
  void serialize_rcpts(nubix::SerializeAction* a);
};

}  // namespace nubixd

#endif  // NUBIXD_MAILRECORD_H
