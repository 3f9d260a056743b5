#include "MailRecord.h"

#include "nubix/util/HexString.h"
#include "nubix/util/md5-rsa.h"

namespace nubixd {

void MailRecord::serialize(nubix::SerializeAction* a) {
  a->process("id", &id_);
  a->process("from", &from_);
  u_int32_t count = static_cast<u_int32_t>(to_.size());
  a->process("rcpt_count", &count);
  if (a->action_code() == nubix::Serialize::UNMARSHAL) {
    // Read one by one: a damaged count runs out of data (a sticky error)
    // instead of making a huge vector.
    to_.clear();
    for (u_int32_t i = 0; i < count && !a->error(); ++i) {
      std::string rcpt;
      a->process("to", &rcpt);
      to_.push_back(rcpt);
    }
  } else {
    for (std::string& rcpt : to_) a->process("to", &rcpt);
  }
  a->process("arrival_us", &arrival_us_);
  a->process("md5", &md5_);
  a->process("state", &state_);
  a->process("text", &text_);
}

std::string MailRecord::md5_hex(const std::string& text) {
  nubix::MD5_CTX ctx;
  nubix::MD5Init(&ctx);
  nubix::MD5Update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                   static_cast<unsigned int>(text.size()));
  unsigned char digest[16];
  nubix::MD5Final(digest, &ctx);
  return nubix::hex2str(digest, sizeof(digest));
}

void MailRecord::compute_md5() { md5_ = md5_hex(text_); }

const char* MailRecord::state_name(u_int8_t state) {
  switch (state) {
    case QUEUED: return "queued";
    case RELAYED: return "relayed";
    case REFUSED: return "refused";
    default: return "unknown";
  }
}

}  // namespace nubixd
