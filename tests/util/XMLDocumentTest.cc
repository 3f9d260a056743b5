// The XML document model: ownership of the tree, the exact output text in
// the compact and indented layouts, escaping, the XML text check, and trees
// too deep for recursion.
#include "nubix/util/XMLDocument.h"

#include <gtest/gtest.h>

#include <string>

#include "nubix/util/StringBuffer.h"

namespace nubix {
namespace {

// Renders into a StringBuffer and copies by length, so the result does not depend on a terminator.
std::string text_of(const XMLDocument& doc, int indent) {
  StringBuffer buf;
  doc.to_string(&buf, indent);
  return std::string(buf.data(), buf.length());
}

// <a x="1"><b/><c>t<d/></c></a>
void build(XMLDocument* doc) {
  XMLObject* a = new XMLObject("a");
  // The document owns the root, and each parent owns the children added to it, so the test frees
  // nothing itself.
  doc->set_root(a);
  a->add_attr("x", "1");
  a->add_attr("y", "2");
  a->add_element(new XMLObject("b"));
  XMLObject* c = new XMLObject("c");
  a->add_element(c);
  c->add_text("t", 1);
  c->add_element(new XMLObject("d"));
}

TEST(XMLDocumentTest, TreeAccessors) {
  XMLDocument doc;
  EXPECT_EQ(nullptr, doc.root());
  build(&doc);
  const XMLObject* a = doc.root();
  ASSERT_EQ(2u, a->elements().size());
  EXPECT_EQ("a", a->tag());
  EXPECT_EQ(nullptr, a->parent());
  // add_element sets the child's parent.
  EXPECT_EQ(a, a->elements()[1]->parent());
  ASSERT_NE(nullptr, a->attr("y"));
  EXPECT_EQ("2", *a->attr("y"));
  EXPECT_EQ(nullptr, a->attr("z"));
  // text() holds only the element's own character data, not its children's.
  EXPECT_EQ("t", a->elements()[1]->text());

  // A second root replaces (and frees) the first.
  doc.set_root(new XMLObject("other"));
  EXPECT_EQ("other", doc.root()->tag());
}

TEST(XMLDocumentTest, Layouts) {
  XMLDocument doc;
  // An empty document still writes the XML declaration; indent -1 is the compact layout, with no
  // newline after the root.
  EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", text_of(doc, -1));
  build(&doc);
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<a x=\"1\" y=\"2\"><b/><c>t<d/></c></a>",
      text_of(doc, -1));
  // Indented: elements without text of their own start lines; the text of
  // c stays exactly "t", so its child is written inline.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<a x=\"1\" y=\"2\">\n"
      "  <b/>\n"
      "  <c>t<d/></c>\n"
      "</a>\n",
      text_of(doc, 0));
  // The indent argument is the starting depth: at 1 every element line, the root included, gets
  // two more spaces, but the declaration does not.
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "  <a x=\"1\" y=\"2\">\n"
      "    <b/>\n"
      "    <c>t<d/></c>\n"
      "  </a>\n",
      text_of(doc, 1));
}

TEST(XMLDocumentTest, Escaping) {
  XMLDocument doc;
  XMLObject* r = new XMLObject("r");
  doc.set_root(r);
  // Attribute values turn all five markup characters plus tab, newline and CR into references, so
  // a parser's attribute normalisation cannot turn them into spaces. Text escapes only &, <, > and
  // CR and keeps quotes, tab and newline literal.
  r->add_attr("v", "&<>\"'\t\n\r x");
  std::string t = "&<>\"'\t\n\r x";
  r->add_text(t.data(), t.size());
  EXPECT_EQ(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<r v=\"&amp;&lt;&gt;&quot;&apos;&#9;&#10;&#13; x\">&amp;&lt;&gt;\"'\t\n&#13; x</r>",
      text_of(doc, -1));
}

TEST(XMLDocumentTest, XmlTextCheck) {
  struct Case {
    std::string s;
    bool ok;
  };
  const Case cases[] = {
      {"", true},
      {"plain \t\r\n", true},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},           // U+FFFD
      {std::string("a\0b", 3), false},  // NUL
      {"\x01", false},
      {"\x1f", false},
      {"\x7f", true},
      {"\xc3", false},                  // cut short
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xef\xbf\xbe", false},          // U+FFFE
      {"\xef\xbf\xbf", false},          // U+FFFF
      {"\xf4\x90\x80\x80", false},      // above U+10FFFF
      {"\x80", false},                  // lone continuation
      {"\xff", false},
  };
  for (const Case& c : cases) {
    // The pointer and length form checks the inner NUL case in full. Control bytes below 0x20
    // other than tab, CR and LF fail and DEL passes. UTF-8 must be shortest-form, not a surrogate,
    // at most U+10FFFF, and not U+FFFE or U+FFFF.
    EXPECT_EQ(c.ok, XMLObject::is_xml_text(c.s.data(), c.s.size())) << testing::PrintToString(c.s);
  }
}

TEST(XMLDocumentTest, DeepTreesNeedNoRecursion) {
  // 200000 levels would exhaust the stack if output, comparison or destruction recursed once per
  // level.
  const int DEPTH = 200000;
  XMLDocument doc;
  XMLObject* cur = new XMLObject("e");
  doc.set_root(cur);
  for (int i = 1; i < DEPTH; ++i) {
    XMLObject* next = new XMLObject("e");
    cur->add_element(next);
    cur = next;
  }
  std::string s = text_of(doc, -1);
  // Every element but the innermost has a child and is written as an open and close pair; only the
  // leaf is self-closed.
  EXPECT_EQ(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n").size() +
                (DEPTH - 1) * std::string("<e></e>").size() + std::string("<e/>").size(),
            s.size());
  // Comparing the tree with itself walks every level as well, and the document frees them all when
  // the test ends.
  EXPECT_TRUE(doc.root()->same_tree(*doc.root()));
}

TEST(XMLDocumentTest, SameTree) {
  XMLDocument a, b;
  build(&a);
  build(&b);
  EXPECT_TRUE(a.root()->same_tree(*b.root()));
  // One extra attribute, even an empty one, makes the trees differ, and so does one extra text
  // byte below.
  b.root()->elements()[0]->add_attr("z", "");
  EXPECT_FALSE(a.root()->same_tree(*b.root()));
  XMLDocument c;
  build(&c);
  c.root()->elements()[1]->add_text(" ", 1);
  EXPECT_FALSE(a.root()->same_tree(*c.root()));
}

TEST(XMLDocumentTest, OwnershipIsChecked) {
  XMLDocument doc;
  build(&doc);
  XMLObject* b = doc.root()->elements()[0];
  // An element already in a tree can neither be added again nor be made a root; the owned_ flag is
  // what both assertions check.
  EXPECT_DEATH(doc.root()->add_element(b), "ASSERTION FAILED \\(!child->owned_\\)");
  EXPECT_DEATH(doc.set_root(b), "ASSERTION FAILED \\(!root->owned_\\)");
}

}  // namespace
}  // namespace nubix
