/*
 * Converts a stored message to and from its binary form through SerializeAction and answers
 * questions about its delivery state. serialize() serves both directions: marshalling writes the
 * current form, while unmarshalling reads the id, then the value in the tag position, and hands
 * any value other than FORMAT_TAG to serialize_old() as the from address's length. Recipient lists
 * in both forms go through process_items(), so a damaged count ends in a sticky error instead of a
 * huge allocation. The remaining methods test recipient states, add recipients without duplicates,
 * copy delivery state between copies of a message, and fill md5_.
 */
#include "MailRecord.h"

#include <strings.h>

#include "nubix/util/HexString.h"
#include "nubix/util/md5-rsa.h"

namespace nubixd {

namespace {

// Reads a count of items one by one: a damaged count runs out of data (a
// sticky error) instead of making a huge vector.
template <typename T, typename Fn>
void process_items(nubix::SerializeAction* a, u_int32_t count, std::vector<T>* items, Fn fn) {
  // When unmarshalling, count comes from the data and each item is read before the next, so a
  // damaged count of, say, four billion stops at the first error. When marshalling, count is
  // ignored and the existing items are written.
  if (a->action_code() == nubix::Serialize::UNMARSHAL) {
    items->clear();
    for (u_int32_t i = 0; i < count && !a->error(); ++i) {
      T item;
      fn(&item);
      items->push_back(item);
    }
  } else {
    for (T& item : *items) fn(&item);
  }
}

// The local part compared as it is, the domain without regard to case
// (RFC 5321 section 2.4).
bool same_address(const std::string& a, const std::string& b) {
  // The last '@' splits local part and domain. Different positions mean local parts of different
  // lengths, so the addresses differ.
  size_t at_a = a.rfind('@'), at_b = b.rfind('@');
  if (at_a != at_b) return false;
  // Neither has an '@' (equal positions): the whole strings are compared exactly.
  if (at_a == std::string::npos) return a == b;
  return a.compare(0, at_a, b, 0, at_b) == 0 &&
         strcasecmp(a.c_str() + at_a, b.c_str() + at_b) == 0;
}

}  // namespace

const char* MailRecipient::state_name(u_int8_t state) {
  switch (state) {
    case QUEUED: return "queued";
    case DEFERRED: return "deferred";
    case SENT: return "sent";
    case BOUNCED: return "bounced";
    // Any value outside the four states, such as a damaged byte, is named "unknown".
    default: return "unknown";
  }
}

void MailRecipient::serialize(nubix::SerializeAction* a) {
  a->process("to", &address_);
  a->process("state", &state_);
  a->process("code", &code_);
  a->process("reply", &reply_);
}

void MailRecord::serialize(nubix::SerializeAction* a) {
  a->process("id", &id_);
  u_int32_t tag = FORMAT_TAG;
  a->process("format", &tag);
  // Marshalling writes FORMAT_TAG here; unmarshalling overwrites tag with what the data holds,
  // which in an old record is the from length.
  if (a->action_code() == nubix::Serialize::UNMARSHAL && tag != FORMAT_TAG) {
    serialize_old(a, tag);
    return;
  }
  a->process("from", &from_);
  a->process("helo", &helo_);
  a->process("peer", &peer_);
  serialize_rcpts(a);
  a->process("arrival_us", &arrival_us_);
  a->process("md5", &md5_);
  a->process("flags", &flags_);
  a->process("attempts", &attempts_);
  a->process("next_try_us", &next_try_us_);
  a->process("done_us", &done_us_);
  a->process("text", &text_);
}

void MailRecord::serialize_rcpts(nubix::SerializeAction* a) {
  // When marshalling, this is the current size; when unmarshalling, process() replaces it with the
  // count read.
  u_int32_t count = static_cast<u_int32_t>(rcpts_.size());
  a->process("rcpt_count", &count);
  process_items(a, count, &rcpts_, [a](MailRecipient* r) { a->process("rcpt", r); });
}

void MailRecord::serialize_old(nubix::SerializeAction* a, u_int32_t from_len) {
  // In pieces: a damaged length runs out of data (a sticky error) instead
  // of making a huge string.
  from_.clear();
  u_char piece[512];
  for (u_int32_t left = from_len; left > 0 && !a->error();) {
    // Reads at most 512 bytes at a time; a from_len of 1300 is read as 512, 512 and 276.
    u_int32_t n = left < sizeof(piece) ? left : static_cast<u_int32_t>(sizeof(piece));
    a->process("from", piece, n);
    from_.append(reinterpret_cast<const char*>(piece), n);
    left -= n;
  }
  u_int32_t count = 0;
  a->process("rcpt_count", &count);
  // The old form stores only the address of each recipient, under the field name "to".
  process_items(a, count, &rcpts_, [a](MailRecipient* r) { a->process("to", &r->address_); });
  a->process("arrival_us", &arrival_us_);
  a->process("md5", &md5_);
  u_int8_t state = OLD_QUEUED;
  a->process("state", &state);
  a->process("text", &text_);
  // The old whole-message state goes to every recipient; OLD_QUEUED and any unknown value both
  // give QUEUED.
  u_int8_t now = state == OLD_RELAYED   ? MailRecipient::SENT
                 : state == OLD_REFUSED ? MailRecipient::BOUNCED
                                        : MailRecipient::QUEUED;
  for (MailRecipient& r : rcpts_) r.state_ = now;
  // These fields are absent from the old form; clearing them keeps values left in a reused record
  // from surviving the read.
  helo_.clear();
  peer_.clear();
  flags_ = 0;
  attempts_ = 0;
  next_try_us_ = 0;
  // The old form has no done time, so a done message takes its arrival time as done_us_.
  done_us_ = done() ? arrival_us_ : 0;
}

// A message with no recipients counts as done.
bool MailRecord::done() const {
  for (const MailRecipient& r : rcpts_) {
    if (!r.done()) return false;
  }
  return true;
}

size_t MailRecord::count(u_int8_t state) const {
  size_t n = 0;
  for (const MailRecipient& r : rcpts_) n += r.state_ == state ? 1 : 0;
  return n;
}

// Linear scan, so adding n recipients costs O(n²) comparisons.
bool MailRecord::add_recipient(const std::string& address) {
  for (const MailRecipient& r : rcpts_) {
    if (same_address(r.address_, address)) return false;
  }
  rcpts_.emplace_back(address);
  return true;
}

void MailRecord::take_state(const MailRecord& other) {
  // Only delivery state is copied; id, sender, client details, arrival, md5 and text stay as they
  // are.
  rcpts_ = other.rcpts_;
  flags_ = other.flags_;
  attempts_ = other.attempts_;
  next_try_us_ = other.next_try_us_;
  done_us_ = other.done_us_;
}

std::string MailRecord::md5_hex(const std::string& text) {
  nubix::MD5_CTX ctx;
  nubix::MD5Init(&ctx);
  // MD5Update takes a non-const pointer, hence the const_cast; the size is narrowed to unsigned
  // int.
  nubix::MD5Update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                   static_cast<unsigned int>(text.size()));
  unsigned char digest[16];
  nubix::MD5Final(digest, &ctx);
  // The 16-byte digest becomes 32 hex digits.
  return nubix::hex2str(digest, sizeof(digest));
}

void MailRecord::compute_md5() { md5_ = md5_hex(text_); }

}  // namespace nubixd
