// XMLMarshal: writes a serializable object as an XML document into a
// caller's growable buffer. Every scalar field becomes an attribute of the
// current element, every nested object a child element named after its
// field; the root element carries the tag given at construction. The text is
// appended to the buffer when the action ends (XMLDocument::to_string with
// indent -1: no white space between elements, so the text parses back into
// the same tree).
//
// Byte buffers have no XML form: they add nothing and set the error flag. So
// does a string that XML cannot carry (see XMLObject::is_xml_text), which
// would otherwise make a document that no parser accepts.
//
// The action owns its document (doc()); the caller's buffer must outlive it.
// One action serves one action() call, on one thread.
#ifndef NUBIX_SERIALIZE_XMLSERIALIZE_H
#define NUBIX_SERIALIZE_XMLSERIALIZE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "nubix/serialize/SerializeAction.h"
#include "nubix/util/ExpandableBuffer.h"
#include "nubix/util/StringBuffer.h"
#include "nubix/util/XMLDocument.h"

namespace nubix {

class XMLMarshal : public SerializeAction {
 public:
  XMLMarshal(ExpandableBuffer* buf, const char* root_tag);

  using SerializeAction::action;
  int action(const SerializableObject* obj) {
    return action(const_cast<SerializableObject*>(obj));
  }

  void end_action() override;

  using SerializeAction::process;
  void process(const char* name, SerializableObject* object) override;
  void process(const char* name, u_int64_t* i) override;
  void process(const char* name, u_int32_t* i) override;
  void process(const char* name, u_int16_t* i) override;
  void process(const char* name, u_int8_t* i) override;
  void process(const char* name, bool* b) override;
  void process(const char* name, u_char* bp, u_int32_t len) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier,
               u_char terminator) override;
  void process(const char* name, std::string* s) override;
  void process(const char* name, const InAddrPtr& addr) override;
  void process(const char* name, BufferCarrier<unsigned char>* carrier, size_t* lenp);
  void process(const char* name, BufferCarrier<unsigned char>* carrier, size_t* lenp,
               u_char terminator);
  ~XMLMarshal() override;

  const XMLDocument& doc() const { return doc_; }

 private:
  __attribute__((format(printf, 3, 4)))
  void add_number(const char* name, const char* fmt, ...);

  StringBuffer buf_;
  XMLDocument doc_;
  XMLObject* current_node_;
};

}  // namespace nubix

#endif  // NUBIX_SERIALIZE_XMLSERIALIZE_H
