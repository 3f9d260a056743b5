/*
 * Checks the SASL helpers against fixed tables: base64 decoding that accepts only the canonical
 * padded alphabet, a round trip through the encoder, PLAIN messages split at their NUL bytes with
 * per-field emptiness and length rules, and LOGIN prompts and answers. Each case starts its output
 * with a stale value, so every table also shows what a decode leaves behind when it fails. The "*"
 * cancel answer and a result text are checked on their own.
 */
#include "nubix/util/SASL.h"

#include <gtest/gtest.h>

#include <string>

namespace nubix {
namespace {

using std::string;

// One decode case: the input text, the expected result code, and the bytes the output must hold
// afterwards, which is empty for every failure.
struct Base64Case {
  string text;
  int result;
  string bytes;
};

TEST(SASLBase64, AcceptsOnlyTheCanonicalForm) {
  const Base64Case cases[] = {
      {"", SASL_OK, ""},
      {"Zg==", SASL_OK, "f"},
      {"Zm8=", SASL_OK, "fo"},
      {"Zm9v", SASL_OK, "foo"},
      {"AP8A", SASL_OK, string("\0\xff\0", 3)},
      {"Zg", SASL_BAD_BASE64, ""},          // length not a multiple of 4
      {"Zg=", SASL_BAD_BASE64, ""},
      {"Zh==", SASL_BAD_BASE64, ""},        // unused bits not zero
      {"Zm9=", SASL_BAD_BASE64, ""},
      {"Z===", SASL_BAD_BASE64, ""},        // too much padding
      {"====", SASL_BAD_BASE64, ""},
      {"=Zm9", SASL_BAD_BASE64, ""},        // padding first
      {"Zg==Zm9v", SASL_BAD_BASE64, ""},    // padding in the middle
      {"Zm9v====", SASL_BAD_BASE64, ""},
      {"Zm 9v", SASL_BAD_BASE64, ""},
      {"Zm9v\r\n", SASL_BAD_BASE64, ""},
      {"Zm-_", SASL_BAD_BASE64, ""},        // the URL alphabet
      {string("Zm\0v", 4), SASL_BAD_BASE64, ""},
      {"Zm9v\xc3\xa9=", SASL_BAD_BASE64, ""},
  };
  for (const Base64Case& c : cases) {
    // Pre-filled so that an output left untouched on failure shows up as a mismatch against the
    // expected empty string.
    string out = "stale";
    EXPECT_EQ(c.result, SASL::base64_decode(c.text, &out)) << c.text;
    EXPECT_EQ(c.bytes, out) << c.text;
  }
}

TEST(SASLBase64, EncodeDecodeRoundTripOfEveryByteAndLength) {
  // Lengths 0 to 6 cover every remainder modulo 3, and so every padding form, at least twice.
  for (size_t len = 0; len < 7; ++len) {
    for (int b = 0; b < 256; ++b) {
      string bytes(len, static_cast<char>(b));
      // Making the last byte differ from the others catches bytes that come back in the wrong
      // position.
      if (len > 1) bytes[len - 1] = static_cast<char>(255 - b);
      string back;
      ASSERT_EQ(SASL_OK, SASL::base64_decode(SASL::base64_encode(bytes), &back));
      ASSERT_EQ(bytes, back);
    }
  }
}

// A PLAIN case: the raw message, which is base64-encoded before decoding, and the three fields
// expected afterwards.
struct PlainCase {
  string message;  // before base64
  int result;
  string authzid, user, password;
};

TEST(SASLPlain, NulLayoutAndFieldRules) {
  // One byte over the limit is refused in any of the three fields, while exactly the limit is
  // accepted, as the third case shows.
  const string long_field(SASL::SASL_FIELD_MAX + 1, 'u');
  const string max_field(SASL::SASL_FIELD_MAX, 'u');
  const PlainCase cases[] = {
      {string("\0alice\0s3cr:et", 14), SASL_OK, "", "alice", "s3cr:et"},
      {string("admin\0alice\0pw", 14), SASL_OK, "admin", "alice", "pw"},
      {string(1, '\0') + max_field + string("\0pw", 3), SASL_OK, "", max_field, "pw"},
      {string("alice\0pw", 8), SASL_BAD_MESSAGE, "", "", ""},        // one NUL
      {string("alicepw"), SASL_BAD_MESSAGE, "", "", ""},              // none
      {string("\0alice\0p\0w", 10), SASL_BAD_MESSAGE, "", "", ""},   // three
      {string("", 0), SASL_BAD_MESSAGE, "", "", ""},
      {string("\0\0pw", 4), SASL_EMPTY_FIELD, "", "", ""},
      {string("\0alice\0", 7), SASL_EMPTY_FIELD, "", "", ""},
      {string("\0\0", 2), SASL_EMPTY_FIELD, "", "", ""},
      {string(1, '\0') + long_field + string("\0pw", 3), SASL_TOO_LONG, "", "", ""},
      {long_field + string("\0alice\0pw", 9), SASL_TOO_LONG, "", "", ""},
      {string("\0alice\0", 7) + long_field, SASL_TOO_LONG, "", "", ""},
  };
  for (const PlainCase& c : cases) {
    SASLCredentials creds;
    // After a failure every field must be empty, including this pre-filled one.
    creds.user = "stale";
    EXPECT_EQ(c.result, SASL::decode_plain(SASL::base64_encode(c.message), &creds))
        << SASL::base64_encode(c.message);
    EXPECT_EQ(c.authzid, creds.authzid);
    EXPECT_EQ(c.user, creds.user);
    EXPECT_EQ(c.password, creds.password);
  }
}

TEST(SASLPlain, BadBase64CancelAndClientEncoding) {
  SASLCredentials creds;
  // Extra padding or a trailing CR after otherwise valid base64 fails the whole message.
  EXPECT_EQ(SASL_BAD_BASE64, SASL::decode_plain("AGFsaWNlAHB3=", &creds));
  EXPECT_EQ(SASL_BAD_BASE64, SASL::decode_plain("AGFsaWNlAHB3\r", &creds));
  EXPECT_EQ(SASL_BAD_BASE64, SASL::decode_plain("=", &creds));  // the caller's empty response
  // A lone "*" is the client cancelling, and it is reported apart from bad base64.
  EXPECT_EQ(SASL_CANCELLED, SASL::decode_plain("*", &creds));

  // The output of encode_plain decodes back, with the non-ASCII bytes in the password passed
  // through unchanged.
  ASSERT_EQ(SASL_OK, SASL::decode_plain(SASL::encode_plain("", "bob", "p\xc3\xa4ss"), &creds));
  EXPECT_EQ("bob", creds.user);
  EXPECT_EQ("p\xc3\xa4ss", creds.password);
  EXPECT_EQ("", creds.authzid);
}

TEST(SASLLogin, PromptsAndAnswers) {
  string text;
  // The prompts are stored base64-encoded, ready to send.
  ASSERT_EQ(SASL_OK, SASL::base64_decode(SASL::LOGIN_USER_PROMPT, &text));
  EXPECT_EQ("Username:", text);
  ASSERT_EQ(SASL_OK, SASL::base64_decode(SASL::LOGIN_PASSWORD_PROMPT, &text));
  EXPECT_EQ("Password:", text);

  const struct {
    string answer;
    int result;
    string text;
  } cases[] = {
      {SASL::encode_login("alice"), SASL_OK, "alice"},
      {SASL::encode_login("pass word:1"), SASL_OK, "pass word:1"},
      {"", SASL_EMPTY_FIELD, ""},
      {SASL::encode_login(string("al\0ice", 6)), SASL_BAD_MESSAGE, ""},
      {SASL::encode_login(string(SASL::SASL_FIELD_MAX + 1, 'x')), SASL_TOO_LONG, ""},
      {"YWxpY2U", SASL_BAD_BASE64, ""},
      {"*", SASL_CANCELLED, ""},
  };
  // An empty answer counts as an empty field, a NUL inside the name makes the message malformed,
  // and an unpadded answer is bad base64.
  for (const auto& c : cases) {
    string out = "stale";
    EXPECT_EQ(c.result, SASL::decode_login(c.answer, &out)) << c.answer;
    EXPECT_EQ(c.text, out) << c.answer;
  }
  EXPECT_STREQ("invalid base64", SASL::result_text(SASL_BAD_BASE64));
}

}  // namespace
}  // namespace nubix
