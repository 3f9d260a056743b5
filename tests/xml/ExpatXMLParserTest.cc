// ExpatXMLParser: the tree it builds, malformed and hostile documents
// (errors logged, no element reached by an assertion, bounded work for
// entity bombs, no external entity read), and XMLMarshal output parsed back
// into the same tree.
#include "nubix/xml/ExpatXMLParser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <string>

#include "nubix/serialize/XMLSerialize.h"
#include "nubix/util/StringBuffer.h"
#include "tests/support/LogWatch.h"
#include "tests/support/Fields.h"
#include "tests/support/TestSupport.h"

namespace nubix {
namespace {

using test::Fields;

TEST(ExpatXMLParserTest, BuildsTheTree) {
  ExpatXMLParser p("/test/xml");
  XMLDocument doc;
  // Single- and double-quoted attributes both parse, and references in values are decoded, so
  // &lt;2&#10; becomes "<2\n".
  ASSERT_TRUE(p.parse(&doc, "<?xml version=\"1.0\"?>\n<a x=\"1\" y='&lt;2&#10;'><b/>t</a>"));
  const XMLObject* a = doc.root();
  ASSERT_NE(nullptr, a);
  EXPECT_EQ("a", a->tag());
  // Attributes keep document order as name-value pairs.
  ASSERT_EQ(2u, a->attrs().size());
  EXPECT_EQ(XMLObject::attr_t("x", "1"), a->attrs()[0]);
  EXPECT_EQ(XMLObject::attr_t("y", "<2\n"), a->attrs()[1]);
  ASSERT_EQ(1u, a->elements().size());
  EXPECT_EQ("b", a->elements()[0]->tag());
  EXPECT_EQ(a, a->elements()[0]->parent());
  // Text after a child element still belongs to the parent.
  EXPECT_EQ("t", a->text());
}

TEST(ExpatXMLParserTest, TextIsAllCharacterDataInOrder) {
  ExpatXMLParser p("/test/xml");
  XMLDocument doc;
  // The text gathers whitespace, decoded entities and CDATA content in document order, while a
  // child's text stays with the child.
  ASSERT_TRUE(p.parse(&doc, "<a>\n  x<b>in</b>&amp;y<![CDATA[<z>]]>\n</a>"));
  EXPECT_EQ("\n  x&y<z>\n", doc.root()->text());
  EXPECT_EQ("in", doc.root()->elements()[0]->text());
}

TEST(ExpatXMLParserTest, EachParseFillsItsOwnDocument) {
  ExpatXMLParser p("/test/xml");
  XMLDocument one, two;
  ASSERT_TRUE(p.parse(&one, "<one a=\"1\"/>"));
  ASSERT_TRUE(p.parse(&two, "<two><c/></two>"));
  EXPECT_EQ("one", one.root()->tag());
  EXPECT_TRUE(one.root()->elements().empty());
  EXPECT_EQ("two", two.root()->tag());
  EXPECT_EQ(1u, two.root()->elements().size());
  // Parsing into a document that has a root replaces it.
  ASSERT_TRUE(p.parse(&one, "<three/>"));
  // Parsing into a document that already holds a tree replaces its root.
  EXPECT_EQ("three", one.root()->tag());
}

TEST(ExpatXMLParserTest, MalformedDocumentsFail) {
  struct Case {
    const char* what;
    std::string doc;
    const char* error;  // expat's text
    const char* root;   // the partial tree's root, or null
  };
  // Each case gives the expat message expected in the log and the root the partial tree keeps. An
  // error found after the root's start tag leaves that root in place; an error inside or before
  // the first tag leaves none.
  const Case cases[] = {
      {"unclosed tag", "<a><b></b>", "no element found", "a"},
      {"cut inside a tag", "<a><b", "unclosed token", "a"},
      {"mismatched tag", "<a><b></a>", "mismatched tag", "a"},
      {"bad entity", "<a>&nope;</a>", "undefined entity", "a"},
      {"junk after root", "<a/><b/>", "junk after document element", "a"},
      {"text after root", "<a/>x", "junk after document element", "a"},
      {"invalid UTF-8", "<a>\xff\xfe</a>", "not well-formed (invalid token)", "a"},
      {"NUL byte", std::string("<a>\0</a>", 8), "not well-formed (invalid token)", "a"},
      {"attribute without value", "<a x></a>", "not well-formed (invalid token)", nullptr},
      {"repeated attribute", "<a x='1' x='2'/>", "duplicate attribute", nullptr},
      {"empty", "", "no element found", nullptr},
      {"text only", "hello", "syntax error", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogWatch log;
    ExpatXMLParser p("/test/xml");
    XMLDocument doc;
    EXPECT_FALSE(p.parse(&doc, c.doc));
    // The log writes each line of the message under its own header.
    EXPECT_EQ(1, log.count("parse error at line 1:")) << log.since();
    // The header and the message land on separate lines, so the check matches "error: " plus
    // expat's text and a newline.
    EXPECT_TRUE(log.contains(std::string("error: ") + c.error + "\n")) << log.since();
    if (c.root != nullptr) {
      ASSERT_NE(nullptr, doc.root());
      EXPECT_EQ(c.root, doc.root()->tag());
    } else {
      EXPECT_EQ(nullptr, doc.root());
    }
  }
}

TEST(ExpatXMLParserTest, ErrorLineNumber) {
  test::LogWatch log;
  ExpatXMLParser p("/test/xml");
  XMLDocument doc;
  // The line reported is the one with the bad closing tag, the third.
  EXPECT_FALSE(p.parse(&doc, "<a>\n<b>\n</c>"));
  EXPECT_TRUE(log.contains("parse error at line 3:\n"));
  EXPECT_TRUE(log.contains("error: mismatched tag\n"));
}

TEST(ExpatXMLParserTest, EntityBombsAreRefused) {
  // Ten levels of ten references each: 10^10 copies of "lol".
  std::string bomb = "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n<!ENTITY lol0 \"lol\">\n";
  // A few hundred bytes of declarations whose full expansion would be about 3 * 10^10 bytes of
  // text.
  for (int i = 1; i <= 10; ++i) {
    bomb += "<!ENTITY lol" + std::to_string(i) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&lol" + std::to_string(i - 1) + ";";
    bomb += "\">\n";
  }
  bomb += "]>\n<lolz>&lol10;</lolz>";
  // One big entity used many times.
  std::string quadratic = "<!DOCTYPE q [<!ENTITY big \"" + std::string(100000, 'x') + "\">]><q>";
  // A definition of 100000 bytes used 10000 times: each reference is short in the input but adds
  // 100000 bytes, a billion in all.
  for (int i = 0; i < 10000; ++i) quadratic += "&big;";
  quadratic += "</q>";

  for (const std::string* doc : {&bomb, &quadratic}) {
    test::LogWatch log;
    ExpatXMLParser p("/test/xml");
    XMLDocument d;
    EXPECT_FALSE(p.parse(&d, *doc));
    // Both documents are stopped by the same amplification check, rather than by memory or time
    // running out.
    EXPECT_TRUE(log.contains("limit on input amplification factor")) << log.since();
    // What was expanded before the refusal stays within the amplification
    // limit of the input, or the activation threshold.
    ASSERT_NE(nullptr, d.root());
    // Printed for the run's output only; the bound below is what the test asserts.
    printf("%zu input bytes: %zu bytes of text before the refusal\n", doc->size(),
           d.root()->text().size());
    // The text kept before the refusal is bounded by the larger of the fixed threshold and the
    // limit times the input size.
    EXPECT_LE(d.root()->text().size(),
              std::max<size_t>(ExpatXMLParser::AMPLIFICATION_THRESHOLD,
                               ExpatXMLParser::AMPLIFICATION_LIMIT * doc->size()));
  }

  // Modest use of entities stays allowed.
  ExpatXMLParser p("/test/xml");
  XMLDocument d;
  // Two references to a three-byte entity stay far below both bounds.
  EXPECT_TRUE(p.parse(&d, "<!DOCTYPE a [<!ENTITY e \"eee\">]><a>&e;&e;</a>"));
  EXPECT_EQ("eeeeee", d.root()->text());
}

TEST(ExpatXMLParserTest, ExternalEntitiesAreNeverRead) {
  test::TempDir dir;
  const std::string secret = dir.file("secret.txt");
  const std::string dtd = dir.file("ext.dtd");
  ASSERT_TRUE(test::write_file(secret, "SECRET-MARKER"));
  ASSERT_TRUE(test::write_file(dtd, "<!ENTITY fromdtd \"DTD-MARKER\">"));
  // Four routes to outside files: a general entity by file URL and by plain path, an external DTD
  // subset, and a parameter entity that pulls in a DTD. The markers show only whether a file's
  // content reached the tree.
  const std::string docs[] = {
      "<!DOCTYPE a [<!ENTITY ext SYSTEM \"file://" + secret + "\">]><a>&ext;</a>",
      "<!DOCTYPE a [<!ENTITY ext SYSTEM \"" + secret + "\">]><a x='1'>&ext;</a>",
      "<!DOCTYPE a SYSTEM \"file://" + dtd + "\"><a>&fromdtd;</a>",
      "<!DOCTYPE a [<!ENTITY % p SYSTEM \"file://" + dtd + "\"> %p;]><a>&fromdtd;</a>",
  };
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc);
    ExpatXMLParser p("/test/xml");
    XMLDocument d;
    // The result is not checked: either outcome passes as long as no file content appears in the
    // text.
    p.parse(&d, doc);  // accepted with the entity skipped, or refused
    if (d.root() != nullptr) {
      EXPECT_EQ(std::string::npos, d.root()->text().find("MARKER"));
    }
  }
}

TEST(ExpatXMLParserTest, DeepNestingParsesAndFrees) {
  // 100000 levels must be parsed, built and freed without running out of stack.
  const int DEPTH = 100000;
  std::string doc;
  for (int i = 0; i < DEPTH; ++i) doc += "<e>";
  for (int i = 0; i < DEPTH; ++i) doc += "</e>";
  ExpatXMLParser p("/test/xml");
  XMLDocument d;
  ASSERT_TRUE(p.parse(&d, doc));
  int depth = 0;
  // Follows the first child down to the leaf, counting the levels.
  for (const XMLObject* o = d.root(); o != nullptr;
       o = o->elements().empty() ? nullptr : o->elements()[0]) {
    ++depth;
  }
  EXPECT_EQ(DEPTH, depth);
}

// XMLMarshal's output of an object with every scalar field form, hostile
// text and nested objects parses back into the tree the marshaller built.
TEST(ExpatXMLParserTest, MarshalledObjectsParseBackUnchanged) {
  // Extreme values per type: the largest u_int64_t and u_int32_t, zero, a printable byte, and -1
  // for the signed field.
  u_int64_t u64 = std::numeric_limits<u_int64_t>::max();
  u_int32_t u32 = 4294967295u;
  u_int16_t u16 = 0;
  u_int8_t u8 = 65;
  int32_t s32 = -1;
  bool no = false;
  // Entity-like text, quotes, tab and both line-end forms must arrive byte for byte, including the
  // CRs that parser line-end handling would otherwise change.
  std::string hostile = "&amp; < > \" ' \t \n \r \r\n end";
  std::string unicode = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  std::string empty;
  in_addr_t addr = inet_addr("192.168.0.255");
  u_int16_t port = 80;
  // Each Fields object wraps a lambda as a serializable object; inner is nested in middle and also
  // placed directly in obj, so it appears at two depths.
  Fields inner([&](SerializeAction* a) {
    a->process("port", &port);
    a->process("name", &hostile);
  });
  Fields middle([&](SerializeAction* a) {
    a->process("inner", &inner);
    a->process("n", &u8);
  });
  Fields obj([&](SerializeAction* a) {
    a->process("u64", &u64);
    a->process("u32", &u32);
    a->process("u16", &u16);
    a->process("u8", &u8);
    a->process("s32", &s32);
    a->process("no", &no);
    a->process("hostile", &hostile);
    a->process("unicode", &unicode);
    a->process("empty", &empty);
    a->process("addr", InAddrPtr(&addr));
    a->process("middle", &middle);
    a->process("inner", &inner);
  });
  ExpandableBuffer eb;
  XMLMarshal m(&eb, "entry");
  // action returning 0 is taken as success.
  ASSERT_EQ(0, m.action(&obj));

  ExpatXMLParser p("/test/xml");
  XMLDocument parsed;
  ASSERT_TRUE(p.parse(&parsed, std::string(eb.raw_buf(), eb.len())));
  ASSERT_NE(nullptr, parsed.root());
  // Compares the whole tree the marshaller built in memory with the tree read back from its text.
  EXPECT_TRUE(m.doc().root()->same_tree(*parsed.root()));
  EXPECT_EQ(hostile, *parsed.root()->attr("hostile"));
  // The signed -1 comes out as 4294967295, the same 32 bits read as unsigned.
  EXPECT_EQ("4294967295", *parsed.root()->attr("s32"));

  // The indented layout parses into the same elements and attributes.
  StringBuffer pretty;
  // The indented layout adds whitespace text to the elements, so only the attributes and the child
  // count are compared, not whole trees.
  m.doc().to_string(&pretty, 0);
  XMLDocument parsed2;
  ASSERT_TRUE(p.parse(&parsed2, std::string(pretty.data(), pretty.length())));
  EXPECT_EQ(m.doc().root()->attrs(), parsed2.root()->attrs());
  EXPECT_EQ(2u, parsed2.root()->elements().size());
}

TEST(ExpatXMLParserTest, TextWithEveryEscapeRoundTrips) {
  XMLDocument doc;
  XMLObject* r = new XMLObject("r");
  doc.set_root(r);
  // Covers every escaped character, CR alone and inside CR LF, and "]]>", which must not appear
  // raw in text.
  const std::string t = "a&b<c>d\"e'f\tg\nh\ri\r\nj]]>k";
  r->add_text(t.data(), t.size());
  r->add_attr("t", t);
  StringBuffer out;
  doc.to_string(&out, -1);
  ExpatXMLParser p("/test/xml");
  XMLDocument back;
  ASSERT_TRUE(p.parse(&back, std::string(out.data(), out.length())));
  // Text and attribute both come back exactly; in the attribute, tab, CR and newline survive only
  // because they were written as character references.
  EXPECT_EQ(t, back.root()->text());
  EXPECT_EQ(t, *back.root()->attr("t"));
}

}  // namespace
}  // namespace nubix
