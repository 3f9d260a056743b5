// SASL: the decoding and encoding of the PLAIN and LOGIN exchanges of mail
// authentication, and the strict base64 under them. Pure functions: they
// neither log nor keep anything, so a secret passes through them without
// reaching the log.
//
// Base64 (the standard alphabet with "=" padding) is accepted only in its
// one canonical form: a length that is a multiple of four, padding only at
// the end, unused bits zero, no spaces or line breaks.
//
// PLAIN message (decoded): [authzid] NUL authcid NUL password, exactly two
// NUL bytes; authcid and password non-empty; each part at most
// SASL_FIELD_MAX bytes. An empty authzid means "the same as authcid".
//
// LOGIN: the server prompts "Username:" and "Password:" (base64 in the
// challenges); each answer is one base64 line of a non-empty text without
// NUL.
//
// In the mail exchange a lone "*" cancels it (SASL_CANCELLED) and a lone
// "=" stands for an empty initial response.
#ifndef NUBIX_UTIL_SASL_H
#define NUBIX_UTIL_SASL_H

#include <cstddef>
#include <string>

namespace nubix {

typedef enum {
  SASL_OK = 0,
  SASL_BAD_BASE64 = -1,     // not canonical base64
  SASL_BAD_MESSAGE = -2,    // wrong NUL layout, or a NUL inside a LOGIN answer
  SASL_EMPTY_FIELD = -3,    // user or password empty
  SASL_TOO_LONG = -4,       // a part longer than SASL_FIELD_MAX
  SASL_CANCELLED = -5,      // the client answered "*"
} sasl_result_t;

// Credentials of one exchange; the password is wiped when it is destroyed
// or cleared.
struct SASLCredentials {
  std::string authzid;  // empty: act as user
  std::string user;
  std::string password;

  SASLCredentials() {}
  ~SASLCredentials() { clear(); }
  SASLCredentials(const SASLCredentials&) = delete;
  SASLCredentials& operator=(const SASLCredentials&) = delete;
  void clear();
};

class SASL {
 public:
  static const size_t SASL_FIELD_MAX = 255;
  // The LOGIN challenges, already base64: "Username:" and "Password:".
  static const char* const LOGIN_USER_PROMPT;
  static const char* const LOGIN_PASSWORD_PROMPT;

  // The reason text of a result, for the reply and the log.
  static const char* result_text(int result);

  static std::string base64_encode(const std::string& in);
  // SASL_OK with the bytes in *out, or SASL_BAD_BASE64 (out is then empty).
  static int base64_decode(const std::string& in, std::string* out);

  // A PLAIN response (the base64 text after "AUTH PLAIN " or on the line
  // after the empty challenge). On failure creds is left cleared.
  static int decode_plain(const std::string& b64, SASLCredentials* creds);
  // One LOGIN answer (user or password) into *out.
  static int decode_login(const std::string& b64, std::string* out);

  // The client's side: the PLAIN response and a LOGIN answer, base64.
  static std::string encode_plain(const std::string& authzid, const std::string& user,
                                  const std::string& password);
  static std::string encode_login(const std::string& text) { return base64_encode(text); }

  // Overwrites the bytes of s (in a way the compiler keeps) and empties it.
  static void wipe(std::string* s);
};

}  // namespace nubix

#endif  // NUBIX_UTIL_SASL_H
