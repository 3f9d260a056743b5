/*
 * Implements strict base64 and the PLAIN and LOGIN message layouts on top of it. The decoders
 * first wipe their output and decode into a local string. They then check the layout and the
 * lengths, and only on success move the bytes into the caller's strings. Each temporary holding
 * decoded or plain bytes is wiped before returning, on failure paths too. The encoders build the
 * plain message, base64 it, and wipe the plain copy.
 */
#include "nubix/util/SASL.h"

#include <string.h>

namespace nubix {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a base64 digit, or -1.
int digit_value(unsigned char c) {
  // Maps the 64 digits to 0..63 in kAlphabet's order. '=' and every other byte give -1, so the
  // decoder rejects them.
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

const char* const SASL::LOGIN_USER_PROMPT = "VXNlcm5hbWU6";
const char* const SASL::LOGIN_PASSWORD_PROMPT = "UGFzc3dvcmQ6";

void SASL::wipe(std::string* s) {
  // explicit_bzero is kept by the compiler even though the bytes are never read again, unlike a
  // plain memset before clear().
  if (!s->empty()) explicit_bzero(&(*s)[0], s->size());
  s->clear();
}

void SASLCredentials::clear() {
  SASL::wipe(&authzid);
  SASL::wipe(&user);
  SASL::wipe(&password);
}

const char* SASL::result_text(int result) {
  switch (result) {
    case SASL_OK:
      return "ok";
    case SASL_BAD_BASE64:
      return "invalid base64";
    case SASL_BAD_MESSAGE:
      return "malformed authentication message";
    case SASL_EMPTY_FIELD:
      return "empty user name or password";
    case SASL_TOO_LONG:
      return "user name or password too long";
    case SASL_CANCELLED:
      return "authentication cancelled";
  }
  return "unknown result";
}

std::string SASL::base64_encode(const std::string& in) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // Example: "Ma" leaves rest 2 and v = 0x4D6100, giving "TWE=". A rest of 1 gives two digits and
  // "==".
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

int SASL::base64_decode(const std::string& in, std::string* out) {
  wipe(out);
  // Without this check the last group could be shorter than four, and in[i + k] would read past
  // the end.
  if (in.size() % 4 != 0) return SASL_BAD_BASE64;
  std::string bytes;
  bytes.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    bool last = i + 4 == in.size();
    int pad = 0;
    // Padding is only looked for in the last group, so an '=' anywhere else reaches digit_value
    // and fails. "AB=C" ends in 'C', so pad stays 0 and the '=' is rejected.
    if (last && in[i + 3] == '=') pad = in[i + 2] == '=' ? 2 : 1;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      // Padded positions count as zero digits, so the group is still shifted into all 24 bits.
      int d = k < 4 - pad ? digit_value(static_cast<unsigned char>(in[i + k])) : 0;
      if (d < 0) {
        wipe(&bytes);
        return SASL_BAD_BASE64;
      }
      v = (v << 6) | static_cast<unsigned>(d);
    }
    // The bits a padded group does not carry must be zero, so that one
    // text has one meaning.
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      // Example: "TWF=" leaves 0x40 in the low byte and is rejected here, while "TWE=" decodes to
      // two bytes.
      wipe(&bytes);
      return SASL_BAD_BASE64;
    }
    bytes += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) bytes += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) bytes += static_cast<char>(v & 0xff);
  }
  // The swap hands over the bytes without a copy. out was emptied at the start, so bytes ends up
  // empty.
  out->swap(bytes);
  return SASL_OK;
}

int SASL::decode_plain(const std::string& b64, SASLCredentials* creds) {
  creds->clear();
  // "*" is checked before decoding because its length of 1 would otherwise fail as bad base64.
  if (b64 == "*") return SASL_CANCELLED;
  std::string msg;
  int r = base64_decode(b64, &msg);
  if (r != SASL_OK) return r;
  size_t first = msg.find('\0');
  size_t second = first == std::string::npos ? first : msg.find('\0', first + 1);
  // Example: "\0u\0p" gives first 0 and second 2, with no third NUL, so the layout passes. One NUL
  // or three give SASL_BAD_MESSAGE.
  if (second == std::string::npos || msg.find('\0', second + 1) != std::string::npos) {
    r = SASL_BAD_MESSAGE;
  } else if (first + 1 == second || second + 1 == msg.size()) {
    r = SASL_EMPTY_FIELD;
  } else if (first > SASL_FIELD_MAX || second - first - 1 > SASL_FIELD_MAX ||
             msg.size() - second - 1 > SASL_FIELD_MAX) {
    r = SASL_TOO_LONG;
  } else {
    // For "\0u\0p" this gives an empty authzid, user "u" and password "p".
    creds->authzid.assign(msg, 0, first);
    creds->user.assign(msg, first + 1, second - first - 1);
    creds->password.assign(msg, second + 1, std::string::npos);
  }
  // msg holds the password in the clear, so it is wiped on every path, success included, after the
  // fields are copied out.
  wipe(&msg);
  return r;
}

int SASL::decode_login(const std::string& b64, std::string* out) {
  wipe(out);
  if (b64 == "*") return SASL_CANCELLED;
  std::string text;
  int r = base64_decode(b64, &text);
  if (r != SASL_OK) return r;
  if (text.empty()) {
    r = SASL_EMPTY_FIELD;
  } else if (text.find('\0') != std::string::npos) {
    r = SASL_BAD_MESSAGE;
  } else if (text.size() > SASL_FIELD_MAX) {
    r = SASL_TOO_LONG;
  } else {
    // After the swap text is empty. On the failure paths it still holds the decoded answer, which
    // the wipe below clears.
    out->swap(text);
  }
  wipe(&text);
  return r;
}

std::string SASL::encode_plain(const std::string& authzid, const std::string& user,
                               const std::string& password) {
  std::string msg = authzid;
  msg += '\0';
  msg += user;
  msg += '\0';
  msg += password;
  std::string b64 = base64_encode(msg);
  // The unencoded message carries the password in the clear, so only the base64 copy is returned.
  wipe(&msg);
  return b64;
}

}  // namespace nubix
