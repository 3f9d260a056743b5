/*
 * Keeps an element tree in which each element owns its children through elements_ and the owned_
 * flag, and turns it into XML text. Writing walks the tree with an explicit stack, escapes text
 * and attribute values through append_escaped, and gathers everything in a std::string before one
 * append to the caller's StringBuffer. Destruction and comparison also use explicit work lists, so
 * tree depth never becomes recursion depth. is_xml_text tells whether a string can be written so
 * that it reads back.
 */
#include "nubix/util/XMLDocument.h"

#include <cstring>

#include "nubix/debug/Assert.h"
#include "nubix/util/StringBuffer.h"

namespace nubix {

const char XMLDocument::XML_HEADER[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

namespace {

// Appends s, replacing the characters that cannot stand as they are. In
// attribute values the quotes and the white space that parsers normalise
// are replaced too.
void append_escaped(std::string* buf, const std::string& s, bool attr) {
  const char* p = s.data();
  const char* end = p + s.size();
  // run marks the start of the characters not yet copied, so unchanged runs go out in one append
  // rather than one per character.
  const char* run = p;
  for (; p < end; ++p) {
    const char* rep;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '\r': rep = "&#13;"; break;
      case '"': rep = attr ? "&quot;" : nullptr; break;
      case '\'': rep = attr ? "&apos;" : nullptr; break;
      case '\t': rep = attr ? "&#9;" : nullptr; break;
      case '\n': rep = attr ? "&#10;" : nullptr; break;
      default: rep = nullptr; break;
    }
    if (rep == nullptr) continue;
    // For "a<b", "a" is copied, then "&lt;", and run moves past the '<', so the final append adds
    // "b".
    if (p > run) buf->append(run, static_cast<size_t>(p - run));
    buf->append(rep);
    run = p + 1;
  }
  if (p > run) buf->append(run, static_cast<size_t>(p - run));
}

void append_spaces(std::string* buf, int level) {
  buf->append(static_cast<size_t>(level * XMLObject::INDENT_STEP), ' ');
}

void append_open_tag(std::string* buf, const XMLObject* o) {
  buf->push_back('<');
  buf->append(o->tag());
  for (const XMLObject::attr_t& a : o->attrs()) {
    buf->push_back(' ');
    buf->append(a.first);
    buf->append("=\"", 2);
    append_escaped(buf, a.second, true);
    buf->push_back('"');
  }
}

}  // namespace

XMLObject::XMLObject(std::string tag)
    : tag_(std::move(tag)), parent_(nullptr), owned_(false) {}

// Children are freed from a work list rather than by recursion, so that a
// deep tree (a hostile document nests as deep as it likes) cannot exhaust
// the stack.
XMLObject::~XMLObject() {
  std::vector<XMLObject*> work;
  work.swap(elements_);
  while (!work.empty()) {
    XMLObject* o = work.back();
    work.pop_back();
    // The children move to the work list and are cleared before the delete, so the child's own
    // destructor finds nothing to free and never recurses.
    work.insert(work.end(), o->elements_.begin(), o->elements_.end());
    o->elements_.clear();
    delete o;
  }
}

void XMLObject::add_element(XMLObject* child) {
  ASSERT(child != nullptr && child != this);
  // An element may have only one owner, since each owner deletes what it holds.
  ASSERT(!child->owned_);
  child->parent_ = this;
  child->owned_ = true;
  elements_.push_back(child);
}

void XMLObject::add_attr(std::string name, std::string value) {
  attrs_.emplace_back(std::move(name), std::move(value));
}

void XMLObject::add_text(const char* s, size_t len) { text_.append(s, len); }

const std::string* XMLObject::attr(const std::string& name) const {
  for (const attr_t& a : attrs_) {
    // Returns the first match, so a repeated name added later is never found through this lookup.
    if (a.first == name) return &a.second;
  }
  return nullptr;
}

// Depth-first with an explicit stack for the same reason as the destructor.
// The children of an element with text are written inline, so that no white
// space is added to its text.
void XMLObject::to_string(StringBuffer* sbuf, int indent) const {
  // Built in a string that grows geometrically, then appended at once.
  std::string text;
  std::string* const buf = &text;
  struct Frame {
    const XMLObject* o;
    size_t next;
    int level;
    bool children_inline;
  };
  // A negative indent turns pretty printing off, so no newlines or spaces are added anywhere.
  const bool pretty = indent >= 0;
  std::vector<Frame> stack;
  auto open = [&](const XMLObject* o, int level, bool in_line, bool first) {
    if (pretty && !in_line) {
      if (!first) buf->push_back('\n');
      append_spaces(buf, level);
    }
    append_open_tag(buf, o);
    // An element with neither children nor text is written as a self-closing tag and gets no
    // frame, so nothing closes it later.
    if (o->elements_.empty() && o->text_.empty()) {
      buf->append("/>", 2);
      return;
    }
    buf->push_back('>');
    append_escaped(buf, o->text_, false);
    // children_inline is passed down, so once an element has text, all its descendants are written
    // without line breaks.
    stack.push_back(Frame{o, 0, level, in_line || !o->text_.empty()});
  };
  open(this, indent, false, true);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.o->elements_.size()) {
      const XMLObject* child = f.o->elements_[f.next++];
      // f.next is advanced before open() pushes, because the push may move the vector and leave f
      // dangling; each turn takes stack.back() afresh.
      open(child, f.level + 1, !pretty || f.children_inline, false);
      continue;
    }
    // A closing tag gets its own line only after children that each started their own line.
    if (pretty && !f.children_inline && !f.o->elements_.empty()) {
      buf->push_back('\n');
      append_spaces(buf, f.level);
    }
    buf->append("</", 2);
    buf->append(f.o->tag_);
    buf->push_back('>');
    stack.pop_back();
  }
  sbuf->append(text);
}

bool XMLObject::same_tree(const XMLObject& other) const {
  std::vector<std::pair<const XMLObject*, const XMLObject*>> work;
  work.emplace_back(this, &other);
  while (!work.empty()) {
    const XMLObject* a = work.back().first;
    const XMLObject* b = work.back().second;
    work.pop_back();
    // attrs_ are compared as ordered vectors, so the same attributes in another order count as
    // different.
    if (a->tag_ != b->tag_ || a->attrs_ != b->attrs_ || a->text_ != b->text_ ||
        a->elements_.size() != b->elements_.size()) {
      return false;
    }
    for (size_t i = 0; i < a->elements_.size(); ++i) {
      work.emplace_back(a->elements_[i], b->elements_[i]);
    }
  }
  return true;
}

bool XMLObject::is_xml_text(const char* s, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + len;
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      // Below 0x20, only tab, newline and carriage return are allowed.
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
      ++p;
      continue;
    }
    size_t n;
    unsigned cp, min;
    // The lead byte sets the sequence length, the payload bits it carries and the smallest code
    // point that needs that length; for 0xC3 0xA9, n is 2 and cp becomes (0x03 << 6) | 0x29 =
    // 0xE9, which is at least 0x80.
    if ((c & 0xe0) == 0xc0) {
      n = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      n = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      n = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is rejected before any continuation byte is read.
    if (static_cast<size_t>(end - p) < n) return false;
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff) return false;              // overlong, too large
    if (cp >= 0xd800 && cp <= 0xdfff) return false;           // surrogate
    if (cp == 0xfffe || cp == 0xffff) return false;           // not characters
    p += n;
  }
  return true;
}

XMLDocument::~XMLDocument() { delete root_; }

void XMLDocument::set_root(XMLObject* root) {
  ASSERT(root != nullptr && root != root_);
  ASSERT(!root->owned_);
  // The old root and its whole tree are freed before the new root is marked owned.
  delete root_;
  root->owned_ = true;
  root_ = root;
}

void XMLDocument::to_string(StringBuffer* buf, int indent) const {
  // sizeof counts the array's terminating NUL, hence the - 1.
  buf->append(XML_HEADER, sizeof(XML_HEADER) - 1);
  buf->append('\n');
  if (root_ != nullptr) root_->to_string(buf, indent);
  // The trailing newline is added only in pretty mode, so compact output ends with the root's
  // closing tag.
  if (indent >= 0 && root_ != nullptr) buf->append('\n');
}

}  // namespace nubix
