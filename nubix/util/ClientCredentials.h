// ClientCredentials: the user name and password a client presents to the
// server it relays through, read from a file of one "user:password" line.
//
// The file must be a regular file owned by the running user with no access
// for group or others (mode 0600 or stricter); otherwise it is refused with
// the reason, so that a daemon can refuse to start and say why. The
// password may contain ":" (the line is split at the first one); a final
// line break (LF or CRLF) is dropped; anything else (a second line, an
// empty user or password, a NUL byte) is refused. The password is wiped
// from memory when the object is destroyed and never logged.
//
// One thread at a time; the object does not change after load().
#ifndef NUBIX_UTIL_CLIENTCREDENTIALS_H
#define NUBIX_UTIL_CLIENTCREDENTIALS_H

#include <string>

namespace nubix {

class ClientCredentials {
 public:
  ClientCredentials() {}
  ~ClientCredentials();
  ClientCredentials(const ClientCredentials&) = delete;
  ClientCredentials& operator=(const ClientCredentials&) = delete;

  // 0 when the file was read; -1 with the reason in *why (the previous
  // credentials are cleared).
  int load(const std::string& path, std::string* why);

  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

 private:
  void clear();

  std::string user_;
  std::string password_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_CLIENTCREDENTIALS_H
