// libFuzzer target for ExpatXMLParser::parse. Whatever the bytes, parsing
// must return without stopping the process (no assertion reached, ASan and
// UBSan quiet, nothing leaked) and, when it accepts the text, the tree must
// be printed by XMLDocument::to_string into a text that parses back into
// the same tree, in both layouts' element structure.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/util/StringBuffer.h"
#include "nubix/util/XMLDocument.h"
#include "nubix/xml/ExpatXMLParser.h"

using namespace nubix;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Log::init("/dev/null", LOG_DEBUG, "", "/nonexistent/debug-rules");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ExpatXMLParser parser("/fuzz/xml");
  XMLDocument doc;
  if (!parser.parse(&doc, text)) return 0;
  if (doc.root() == nullptr) abort();

  StringBuffer out;
  doc.to_string(&out, -1);
  XMLDocument again;
  if (!parser.parse(&again, std::string(out.data(), out.length()))) abort();
  if (!doc.root()->same_tree(*again.root())) abort();
  return 0;
}
