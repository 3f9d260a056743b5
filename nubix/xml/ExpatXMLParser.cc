/*
 * Fills an XMLDocument from text through expat callbacks that reach the parser object through
 * expat's user data. start_element creates an element and hangs it under cur_, or makes it the
 * root when cur_ is null. end_element moves cur_ back to its parent, and character_data appends to
 * cur_'s text. doc_ and cur_ carry state only within one parse().
 */
#include "nubix/xml/ExpatXMLParser.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "nubix/debug/Assert.h"

namespace nubix {

ExpatXMLParser::ExpatXMLParser(const char* logpath)
    : Logger("ExpatXMLParser", "%s", logpath), doc_(nullptr), cur_(nullptr) {}

bool ExpatXMLParser::parse(XMLDocument* doc, const std::string& data) {
  XML_Parser p = XML_ParserCreate(nullptr);
  if (p == nullptr) PANIC("out of memory");
  XML_SetUserData(p, this);
  XML_SetElementHandler(p, start_element, end_element);
  XML_SetCharacterDataHandler(p, character_data);
  // No external entity handler is set, so no external entity is ever read;
  // parameter entities (and with them any external DTD) stay unparsed.
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  const bool limited =
      XML_SetBillionLaughsAttackProtectionMaximumAmplification(p, AMPLIFICATION_LIMIT) &&
      XML_SetBillionLaughsAttackProtectionActivationThreshold(p, AMPLIFICATION_THRESHOLD);
  ASSERT(limited);

  doc_ = doc;
  // cur_ is reset so that the first start tag becomes the document's root.
  cur_ = nullptr;

  // XML_Parse takes an int length: larger texts go in pieces, the last one
  // marked final.
  const size_t PIECE = static_cast<size_t>(INT_MAX / 2 + 1);
  const char* s = data.data();
  size_t left = data.size();
  XML_Status status;
  do {
    // Each piece fits an int; a text of three PIECE sizes goes in three calls with only the last
    // one final, and an empty text still makes one final call, so expat always sees the end of
    // input.
    size_t n = left < PIECE ? left : PIECE;
    left -= n;
    status = XML_Parse(p, s, static_cast<int>(n), left == 0);
    s += n;
  } while (status == XML_STATUS_OK && left != 0);

  bool ok = status == XML_STATUS_OK;
  if (!ok && log_enabled(LOG_ERR)) {
    logf(LOG_ERR, "parse error at line %u:\n%s",
         static_cast<unsigned>(XML_GetCurrentLineNumber(p)),
         XML_ErrorString(XML_GetErrorCode(p)));
  }
  // The expat parser is freed whether or not parsing succeeded, and elements built before an error
  // stay in doc.
  XML_ParserFree(p);
  return ok;
}

void ExpatXMLParser::start_element(void* data, const char* element, const char** attr) {
  ExpatXMLParser* this2 = static_cast<ExpatXMLParser*>(data);
  XMLObject* o = new XMLObject(element);
  if (this2->cur_ != nullptr) {
    this2->cur_->add_element(o);
  } else {
    this2->doc_->set_root(o);
  }
  this2->cur_ = o;
  size_t n = 0;
  while (attr[n] != nullptr) n += 2;
  o->reserve_attrs(n / 2);
  for (; attr[0] != nullptr; attr += 2) {
    ASSERT(attr[1] != NULL);
    o->add_attr(attr[0], attr[1]);
  }
}

void ExpatXMLParser::end_element(void* data, const char* element) {
  ExpatXMLParser* this2 = static_cast<ExpatXMLParser*>(data);
  ASSERT(this2->cur_ != NULL);
  ASSERT(this2->cur_->tag() == element);
  // The root's parent is null, so after the last end tag cur_ is null again.
  this2->cur_ = this2->cur_->parent();
}

void ExpatXMLParser::character_data(void* data, const XML_Char* s, int len) {
  ExpatXMLParser* this2 = static_cast<ExpatXMLParser*>(data);
  ASSERT(this2->cur_ != NULL);
  this2->cur_->add_text(s, static_cast<size_t>(len));
}

}  // namespace nubix
