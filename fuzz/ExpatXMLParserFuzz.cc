// libFuzzer target for ExpatXMLParser::parse. Whatever the bytes, parsing
// must return without stopping the process (no assertion reached, ASan and
// UBSan quiet, nothing leaked) and, when it accepts the text, the tree must
// be printed by XMLDocument::to_string into a text that parses back into
// the same tree.
//
// One exception to the round trip is expat's own: it reads U+00AA, U+00B5
// and U+00BA as name characters in Latin-1 documents but not in UTF-8 ones,
// so a tree whose names hold them is not required to parse back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "nubix/debug/Log.h"
#include "nubix/util/StringBuffer.h"
#include "nubix/util/XMLDocument.h"
#include "nubix/xml/ExpatXMLParser.h"

using namespace nubix;

namespace {

bool latin1_only_name(const std::string& name) {
  return name.find("\xc2\xaa") != std::string::npos || name.find("\xc2\xb5") != std::string::npos ||
         name.find("\xc2\xba") != std::string::npos;
}

bool has_latin1_only_name(const XMLObject* root) {
  std::vector<const XMLObject*> work{root};
  while (!work.empty()) {
    const XMLObject* o = work.back();
    work.pop_back();
    if (latin1_only_name(o->tag())) return true;
    for (const XMLObject::attr_t& a : o->attrs()) {
      if (latin1_only_name(a.first)) return true;
    }
    work.insert(work.end(), o->elements().begin(), o->elements().end());
  }
  return false;
}

}  // namespace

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
  if (has_latin1_only_name(doc.root())) return 0;

  StringBuffer out;
  doc.to_string(&out, -1);
  XMLDocument again;
  if (!parser.parse(&again, std::string(out.data(), out.length()))) abort();
  if (!doc.root()->same_tree(*again.root())) abort();
  return 0;
}
