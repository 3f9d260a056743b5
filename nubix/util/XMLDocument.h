// A plain XML document model: a tree of elements (XMLObject), each with a
// tag, attributes in the order they were added, child elements in order and
// the text found directly inside it. XMLMarshal writes objects into it and
// the XML parsers build it from text; to_string() prints it back.
//
// Ownership: a document owns its root element; an element owns its child
// elements (add_element hands them over) and deletes them with itself. A
// document or element is used by one thread at a time.
//
// Output. to_string() writes the header XML_HEADER and a newline, then the
// root element. Attribute values escape &, <, >, both quotes, tab, newline
// and carriage return (the last three as character references, since parsers
// normalise them in attributes); text escapes &, <, > and carriage return.
// So any value that is_xml_text() accepts reads back unchanged through a
// conforming parser. Tag and attribute names are the program's own and are
// written as they are. With indent < 0 nothing is added between elements,
// so the text parses back into the same tree; with indent >= 0 every element
// without text of its own starts a line, indented by INDENT_STEP spaces per
// level, the root at level indent.
#ifndef NUBIX_UTIL_XMLDOCUMENT_H
#define NUBIX_UTIL_XMLDOCUMENT_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace nubix {

class StringBuffer;

class XMLObject {
 public:
  typedef std::pair<std::string, std::string> attr_t;

  static const int INDENT_STEP = 2;

  explicit XMLObject(std::string tag);
  ~XMLObject();

  XMLObject(const XMLObject&) = delete;
  XMLObject& operator=(const XMLObject&) = delete;

  // Appends child as the last child element and takes ownership of it. The
  // child must not belong to another element or document yet.
  void add_element(XMLObject* child);

  // Appends an attribute, in call order; names are not checked for repeats.
  void add_attr(std::string name, std::string value);

  // Makes room for n attributes in all (a parser that knows the count
  // saves the regrowing).
  void reserve_attrs(size_t n) { attrs_.reserve(n); }

  // Appends len characters at s to the element's text.
  void add_text(const char* s, size_t len);

  const std::string& tag() const { return tag_; }
  XMLObject* parent() const { return parent_; }
  const std::vector<attr_t>& attrs() const { return attrs_; }
  const std::vector<XMLObject*>& elements() const { return elements_; }
  const std::string& text() const { return text_; }

  // The value of the first attribute named name, or null when there is
  // none; valid until the element changes or dies.
  const std::string* attr(const std::string& name) const;

  // Appends this element and everything below it to buf.
  void to_string(StringBuffer* buf, int indent) const;

  // True when tags, attributes (in order), text and children, recursively,
  // are the same in both.
  bool same_tree(const XMLObject& other) const;

  // True when len bytes at s are well-formed UTF-8 made only of characters
  // that an XML 1.0 document can hold (tab, newline, carriage return and
  // everything from U+0020 except surrogates, U+FFFE and U+FFFF). Other
  // values cannot be written so that they read back.
  static bool is_xml_text(const char* s, size_t len);

 private:
  friend class XMLDocument;

  std::string tag_;
  XMLObject* parent_;
  bool owned_;  // by a parent element or a document
  std::vector<attr_t> attrs_;
  std::vector<XMLObject*> elements_;
  std::string text_;
};

class XMLDocument {
 public:
  static const char XML_HEADER[];

  XMLDocument() : root_(nullptr) {}
  ~XMLDocument();

  XMLDocument(const XMLDocument&) = delete;
  XMLDocument& operator=(const XMLDocument&) = delete;

  // Installs root and takes ownership of it; a root held before is deleted.
  void set_root(XMLObject* root);
  XMLObject* root() const { return root_; }

  // Appends the header line and the tree (nothing more when there is no
  // root) to buf.
  void to_string(StringBuffer* buf, int indent) const;

 private:
  XMLObject* root_;
};

}  // namespace nubix

#endif  // NUBIX_UTIL_XMLDOCUMENT_H
