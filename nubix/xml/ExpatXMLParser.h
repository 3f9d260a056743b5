// ExpatXMLParser: reads an XML text into an XMLDocument with the expat
// library. The root element becomes the document's root, every other element
// a child of the element it appears in; attributes keep document order and
// an element's text is all the character data directly inside it, white
// space between child elements included.
//
// Safe on untrusted documents: external entities and external DTD subsets
// are never loaded, and entity expansion is limited by expat's amplification
// protection (at most AMPLIFICATION_LIMIT bytes of output per byte of input
// once AMPLIFICATION_THRESHOLD bytes have been produced), so a document that
// multiplies itself through entities is refused early with bounded memory.
// Any document expat rejects gives false and the log line "parse error at
// line %u:\n%s" at LOG_ERR.
//
// The parser does not own the documents it fills; the elements it creates
// belong to the document. Each parse() makes and frees its own expat parser,
// so one object parses any number of texts, one at a time; different objects
// may parse on different threads.
#ifndef NUBIX_XML_EXPATXMLPARSER_H
#define NUBIX_XML_EXPATXMLPARSER_H

#include <expat.h>

#include <string>

#include "nubix/debug/Logger.h"
#include "nubix/util/XMLDocument.h"
#include "nubix/xml/XMLParser.h"

namespace nubix {

class ExpatXMLParser : public XMLParser, public Logger {
 public:
  static constexpr float AMPLIFICATION_LIMIT = 100.0f;
  static constexpr unsigned long long AMPLIFICATION_THRESHOLD = 1ull << 20;

  explicit ExpatXMLParser(const char* logpath);

  bool parse(XMLDocument* doc, const std::string& data) override;

  // The expat callbacks; data is the parser object.
  static void start_element(void* data, const char* element, const char** attr);
  static void end_element(void* data, const char* element);
  static void character_data(void* data, const XML_Char* s, int len);

 private:
  XMLDocument* doc_;
  XMLObject* cur_;
};

}  // namespace nubix

#endif  // NUBIX_XML_EXPATXMLPARSER_H
