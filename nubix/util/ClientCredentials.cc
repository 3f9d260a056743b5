/*
 * Reads a user name and password from an owner-only file of one "user:password" line. load()
 * clears the old values, strips one final LF and then one CR, refuses any other line break or NUL,
 * splits at the first colon and wipes its working copy before returning.
 */
#include "nubix/util/ClientCredentials.h"

#include "nubix/util/SASL.h"
#include "nubix/util/SecretFile.h"

namespace nubix {

ClientCredentials::~ClientCredentials() { clear(); }

void ClientCredentials::clear() {
  SASL::wipe(&user_);
  SASL::wipe(&password_);
}

int ClientCredentials::load(const std::string& path, std::string* why) {
  clear();
  std::string text;
  if (SecretFile::read(path, SecretFile::OWNER_ONLY, &text, why) != 0) return -1;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  size_t colon = text.find(':');
  int ret = -1;
  // The explicit length 3 keeps the NUL in the set; "a:b\n\n" still holds one LF here and is
  // refused.
  if (text.find_first_of(std::string("\n\r\0", 3)) != std::string::npos) {
    *why = path + ": must hold one line \"user:password\"";
  } else if (colon == std::string::npos) {
    *why = path + ": no \":\" between user and password";
  } else if (colon == 0 || colon + 1 == text.size()) {
    *why = path + ": empty user or password";
  } else {
    user_.assign(text, 0, colon);
    // Later colons stay in the password: "u:p:q" gives "u" and "p:q".
    password_.assign(text, colon + 1, std::string::npos);
    ret = 0;
  }
  SASL::wipe(&text);
  return ret;
}

}  // namespace nubix
