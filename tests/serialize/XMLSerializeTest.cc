// XMLMarshal: the document and text it writes for every scalar field form,
// nested objects (null, repeated), and the fields it cannot write.
#include "nubix/serialize/XMLSerialize.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "tests/support/Fields.h"

namespace nubix {
namespace {

using test::Fields;

// Every document starts with this declaration line, then the root element with no newline in
// between.
const std::string HEADER = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// With ret null, success is expected; otherwise the result is handed to the caller unchecked.
std::string marshal(SerializableObject* obj, int* ret = nullptr) {
  ExpandableBuffer eb;
  XMLMarshal m(&eb, "entry");
  int r = m.action(obj);
  if (ret != nullptr) {
    *ret = r;
  } else {
    EXPECT_EQ(0, r);
  }
  return std::string(eb.raw_buf(), eb.len());
}

TEST(XMLSerializeTest, EveryScalarFormAndNestedObjects) {
  u_int64_t u64 = std::numeric_limits<u_int64_t>::max();
  u_int32_t u32 = 4294967295u;
  u_int16_t u16 = 65535;
  u_int8_t u8 = 65;
  bool yes = true;
  // The XML special characters in an attribute value are written as entities.
  std::string label = "x & <y> \"z\"";
  // The address comes out as dotted text.
  in_addr_t addr = inet_addr("10.1.2.3");
  u_int32_t count = 5;
  Fields peer([&](SerializeAction* a) { a->process("count", &count); });
  Fields obj([&](SerializeAction* a) {
    a->process("u64", &u64);
    a->process("u32", &u32);
    a->process("u16", &u16);
    a->process("u8", &u8);
    a->process("yes", &yes);
    a->process("label", &label);
    a->process("addr", InAddrPtr(&addr));
    a->process("peer", &peer);
    // A null object writes nothing at all, neither an element nor an attribute.
    a->process("none", static_cast<SerializableObject*>(nullptr));
    a->process("peer", &peer);
    // Scalars become attributes of the enclosing element and objects become child elements, so
    // after, processed last, still appears among the root's attributes.
    a->process("after", &count);
  });
  EXPECT_EQ(HEADER +
                "<entry u64=\"18446744073709551615\" u32=\"4294967295\" u16=\"65535\" u8=\"65\" "
                "yes=\"true\" label=\"x &amp; &lt;y&gt; &quot;z&quot;\" "
                "addr=\"10.1.2.3\" after=\"5\"><peer count=\"5\"/><peer count=\"5\"/></entry>",
            marshal(&obj));
}

TEST(XMLSerializeTest, DocumentKeepsCallOrder) {
  u_int32_t count = 5;
  std::string label = "x";
  Fields peer([&](SerializeAction* a) { a->process("p", &count); });
  Fields obj([&](SerializeAction* a) {
    a->process("count", &count);
    a->process("label", &label);
    a->process("peer", &peer);
  });
  ExpandableBuffer eb;
  XMLMarshal m(&eb, "entry");
  ASSERT_EQ(0, m.action(&obj));
  const XMLObject* root = m.doc().root();
  ASSERT_NE(nullptr, root);
  EXPECT_EQ("entry", root->tag());
  // Only the two scalar fields are attributes, in call order; peer becomes the single child
  // element.
  ASSERT_EQ(2u, root->attrs().size());
  EXPECT_EQ(XMLObject::attr_t("count", "5"), root->attrs()[0]);
  EXPECT_EQ(XMLObject::attr_t("label", "x"), root->attrs()[1]);
  ASSERT_EQ(1u, root->elements().size());
  EXPECT_EQ("peer", root->elements()[0]->tag());
}

// Byte arrays, every carrier form, control characters and invalid UTF-8 have no XML form and fail
// the action.
TEST(XMLSerializeTest, FieldsWithoutXmlFormFailTheAction) {
  u_char fixed[2] = {1, 2};
  BufferCarrier<unsigned char> carrier(fixed, 2, false);
  std::string control("a\x01", 2);
  std::string bad_utf8 = "\xff";
  u_int32_t kept = 1;
  size_t len = 2;
  const std::function<void(XMLMarshal*)> cases[] = {
      [&](XMLMarshal* m) { m->process("f", fixed, 2); },
      [&](XMLMarshal* m) { m->process("f", &carrier); },
      [&](XMLMarshal* m) { m->process("f", &carrier, static_cast<u_char>(0)); },
      [&](XMLMarshal* m) { m->process("f", &carrier, &len); },
      [&](XMLMarshal* m) { m->process("f", &carrier, &len, static_cast<u_char>(0)); },
      [&](XMLMarshal* m) { m->process("f", &control); },
      [&](XMLMarshal* m) { m->process("f", &bad_utf8); },
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    ExpandableBuffer eb;
    XMLMarshal m(&eb, "r");
    // The lambda ignores its argument and calls m directly, so each case can reach XMLMarshal's
    // own overloads.
    Fields obj([&](SerializeAction*) {
      m.process("kept", &kept);
      c(&m);
    });
    EXPECT_NE(0, m.action(&obj));
    // The document is still written: fields processed before the failure stay, and the failing
    // field adds nothing.
    EXPECT_EQ(HEADER + "<r kept=\"1\"/>", std::string(eb.raw_buf(), eb.len()));
  }
}

TEST(XMLSerializeTest, TextIsAppendedToTheBuffer) {
  ExpandableBuffer eb;
  // Text already in the buffer is kept, and the document is appended after it.
  StringBuffer(&eb, false).append("before|");
  Fields empty([](SerializeAction*) {});
  XMLMarshal m(&eb, "r");
  ASSERT_EQ(0, m.action(&empty));
  EXPECT_EQ("before|" + HEADER + "<r/>", std::string(eb.raw_buf(), eb.len()));
}

}  // namespace
}  // namespace nubix
