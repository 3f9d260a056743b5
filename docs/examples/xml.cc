// XML in and out: a settings document is parsed with ExpatXMLParser and
// walked, a reply document is built element by element and printed, and
// a document that multiplies itself through entities is refused.
#include <cstdio>
#include <string>

#include "nubix/debug/Log.h"
#include "nubix/util/StringBuffer.h"
#include "nubix/util/XMLDocument.h"
#include "nubix/xml/ExpatXMLParser.h"

int main() {
  // Parse errors are logged at LOG_ERR; this example expects one.
  nubix::Log::init("-", nubix::LOG_CRIT, "", "/nonexistent");

  const std::string text =
      "<?xml version=\"1.0\"?>\n"
      "<relays>\n"
      "  <relay host=\"mx1.example.net\" port=\"25\"/>\n"
      "  <relay host=\"mx2.example.net\" port=\"2525\">backup &amp; spare</relay>\n"
      "</relays>\n";
  nubix::ExpatXMLParser parser("/example/xml");
  nubix::XMLDocument doc;
  if (!parser.parse(&doc, text) || doc.root() == nullptr) return 1;

  // The document owns the elements; the pointers stay valid as long as it.
  int ports = 0;
  for (const nubix::XMLObject* relay : doc.root()->elements()) {
    const std::string* host = relay->attr("host");
    const std::string* port = relay->attr("port");
    if (relay->tag() != "relay" || host == nullptr || port == nullptr) return 1;
    printf("%s:%s %s\n", host->c_str(), port->c_str(), relay->text().c_str());
    ports += std::stoi(*port);
  }
  if (ports != 2550 || doc.root()->elements()[1]->text() != "backup & spare") return 1;

  // Building a document: add_element hands the child to its parent, and
  // set_root the root to the document.
  nubix::XMLDocument reply;
  nubix::XMLObject* root = new nubix::XMLObject("status");
  reply.set_root(root);
  nubix::XMLObject* queue = new nubix::XMLObject("queue");
  queue->add_attr("name", "outgoing <main>");
  queue->add_text("3", 1);
  root->add_element(queue);
  nubix::StringBuffer out;
  reply.to_string(&out, 0);
  printf("%s", out.c_str());
  if (std::string(out.c_str()).find("name=\"outgoing &lt;main&gt;\"") == std::string::npos) return 1;

  // Safe on untrusted input: no external entities are loaded, and entity
  // expansion is bounded, so this document is refused quickly.
  std::string bomb = "<?xml version=\"1.0\"?><!DOCTYPE b [<!ENTITY a \"aaaaaaaaaa\">";
  std::string prev = "a";
  for (int i = 0; i < 9; ++i) {
    std::string name = "e" + std::to_string(i);
    bomb += "<!ENTITY " + name + " \"";
    for (int k = 0; k < 10; ++k) bomb += "&" + prev + ";";
    bomb += "\">";
    prev = name;
  }
  bomb += "]><b>&" + prev + ";</b>";
  nubix::XMLDocument bad;
  if (parser.parse(&bad, bomb)) return 1;
  printf("entity expansion refused\n");
  return 0;
}
