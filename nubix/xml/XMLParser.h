// XMLParser: the interface of the XML parsers, which read an XML text into
// the XMLDocument model, so that callers can hold any parser behind it.
#ifndef NUBIX_XML_XMLPARSER_H
#define NUBIX_XML_XMLPARSER_H

#include <string>

#include "nubix/util/XMLDocument.h"

namespace nubix {

class XMLParser {
 public:
  // Parses the whole of data into doc; true on success. On failure doc may
  // hold the elements read before the error.
  virtual bool parse(XMLDocument* doc, const std::string& data) = 0;
  virtual ~XMLParser() {}
};

}  // namespace nubix

#endif  // NUBIX_XML_XMLPARSER_H
