/*
 * Tests PrettyPrintBuf by calling next_str until it reports the last piece, checking that input is
 * cut every 80 input bytes, that control bytes become two-character escapes while high bytes pass
 * through, and that calls past the end return empty last pieces.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nubix/io/PrettyPrintBuffer.h"

namespace nubix {
namespace {

struct Piece {
  std::string text;
  bool last;
};

std::vector<Piece> pieces(const char* buf, int len) {
  PrettyPrintBuf pp(buf, len);
  std::vector<Piece> out;
  // The guard stops after 100 calls, so a buffer that never reports its last piece fails the test
  // instead of hanging it.
  for (int guard = 0; guard < 100; ++guard) {
    Piece p;
    p.last = pp.next_str(&p.text);
    out.push_back(p);
    if (p.last) break;
  }
  return out;
}

TEST(PrettyPrintBufTest, Pieces) {
  std::string b80(80, 'x'), b81(81, 'y'), b200(200, 'z');
  struct Case {
    const char* name;
    std::string input;
    int len;  // -1: strlen
    std::vector<std::string> expect;
  } cases[] = {
      {"empty", "", 0, {""}},
      {"exactly 80", b80, 80, {b80}},
      {"81", b81, 81, {std::string(80, 'y'), "y"}},
      {"200", b200, 200, {std::string(80, 'z'), std::string(80, 'z'), std::string(40, 'z')}},
      {"escapes", std::string("a\0b\t\n", 5), 5, {"a\\0b\\t\\n"}},
      {"carriage return and high bytes", "\r\xff\x80", 3, {"\\r\xff\x80"}},
      {"strlen", "hello", -1, {"hello"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Piece> got = pieces(c.input.data(), c.len);
    ASSERT_EQ(c.expect.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(c.expect[i], got[i].text) << i;
      // Only the final piece is marked last; an empty input still yields one empty piece.
      EXPECT_EQ(i + 1 == got.size(), got[i].last) << i;
    }
  }
}

TEST(PrettyPrintBufTest, EscapesCountAsOneInputByte) {
  std::string nuls(81, '\0');
  PrettyPrintBuf pp(nuls.data(), 81);
  std::string s;
  // 81 NULs would escape to 162 characters, but the first piece stops after 80 input bytes.
  EXPECT_FALSE(pp.next_str(&s));
  EXPECT_EQ(160u, s.size());  // 80 input bytes, two characters each
  EXPECT_TRUE(pp.next_str(&s));
  EXPECT_EQ("\\0", s);
  // Past the end: empty pieces, still at the end.
  EXPECT_TRUE(pp.next_str(&s));
  EXPECT_EQ("", s);
}

}  // namespace
}  // namespace nubix
