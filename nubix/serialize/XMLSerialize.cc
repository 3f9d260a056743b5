/*
 * Builds an XML tree while an object serializes and writes it out at the end. The constructor
 * creates the root element, hands it to the document, and makes it the current node. Each scalar
 * field becomes an attribute of the current node. A nested object gets a new child element, which
 * is current only while that object's fields are visited. The buffer receives nothing until
 * end_action() renders the whole document.
 */
#include "nubix/serialize/XMLSerialize.h"

#include <cstdarg>
#include <cstdio>

#include "nubix/io/NetUtils.h"

namespace nubix {

XMLMarshal::XMLMarshal(ExpandableBuffer* buf, const char* root_tag)
    : SerializeAction(MARSHAL, CONTEXT_UNKNOWN, 0),
      buf_(buf, false),
      current_node_(new XMLObject(root_tag)) {
  doc_.set_root(current_node_);
}

XMLMarshal::~XMLMarshal() {}

void XMLMarshal::end_action() { doc_.to_string(&buf_, -1); }

void XMLMarshal::process(const char* name, SerializableObject* object) {
  // A null object adds no element and sets no error.
  if (object == nullptr) return;
  XMLObject* node = new XMLObject(name);
  current_node_->add_element(node);
  XMLObject* outer = current_node_;
  current_node_ = node;
  object->serialize(this);
  // Restoring the outer node makes the parent's later fields attach to the parent again rather
  // than to the child.
  current_node_ = outer;
}

void XMLMarshal::add_number(const char* name, const char* fmt, ...) {
  char text[32];
  va_list ap;
  va_start(ap, fmt);
  // vsnprintf returns the full length the text would need. The assertion requires that length to
  // fit in 32 characters, which holds for any decimal value of 64 bits or fewer (at most 20
  // digits).
  int n = vsnprintf(text, sizeof(text), fmt, ap);
  va_end(ap);
  ASSERT(n > 0 && static_cast<size_t>(n) < sizeof(text));
  current_node_->add_attr(name, std::string(text, static_cast<size_t>(n)));
}

void XMLMarshal::process(const char* name, u_int64_t* i) {
  add_number(name, "%llu", static_cast<unsigned long long>(*i));
}
void XMLMarshal::process(const char* name, u_int32_t* i) { add_number(name, "%u", *i); }
void XMLMarshal::process(const char* name, u_int16_t* i) { add_number(name, "%hu", *i); }
void XMLMarshal::process(const char* name, u_int8_t* i) { add_number(name, "%hhu", *i); }

void XMLMarshal::process(const char* name, bool* b) {
  current_node_->add_attr(name, *b ? "true" : "false");
}

void XMLMarshal::process(const char* name, std::string* s) {
  if (!XMLObject::is_xml_text(s->data(), s->size())) {
    signal_error();
    return;
  }
  current_node_->add_attr(name, *s);
}

void XMLMarshal::process(const char* name, const InAddrPtr& addr) {
  current_node_->add_attr(name, Intoa(*addr.addr()).buf());
}

// Byte buffers have no XML form.
void XMLMarshal::process(const char*, u_char*, u_int32_t) { signal_error(); }
void XMLMarshal::process(const char*, BufferCarrier<unsigned char>*) { signal_error(); }
void XMLMarshal::process(const char*, BufferCarrier<unsigned char>*, u_char) { signal_error(); }
void XMLMarshal::process(const char*, BufferCarrier<unsigned char>*, size_t*) { signal_error(); }
void XMLMarshal::process(const char*, BufferCarrier<unsigned char>*, size_t*, u_char) {
  signal_error();
}

}  // namespace nubix
