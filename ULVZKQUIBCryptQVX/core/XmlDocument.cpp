/*
 * Parses XML into a libxml2 document under restrictive options, and writes one out either as
 * canonical XML of a chosen part or as plain UTF-8. Parsing refuses documents that still hold
 * entity references, so canonicalization does not meet them in a document parsed here. The part to
 * canonicalize is chosen node by node through a callback that walks up the tree. A scoped object
 * silences libxml2's error reports while it lives.
 */
#include "XmlDocument.h"

#include <libxml/c14n.h>
#include <libxml/parser.h>
#include <libxml/xmlsave.h>

namespace cryptcore {

namespace {

void ignoreError(void*, xmlError*) {}

struct ParserContextFree {
  void operator()(xmlParserCtxt* context) const { xmlFreeParserCtxt(context); }
};

// No XML_PARSE_NOENT (entities stay unexpanded, and external ones unread), no
// DTD loading or defaulting, no network, and libxml2's size limits kept on
// (no XML_PARSE_HUGE).
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;

bool hasEntityReference(xmlNode* node);

bool hasEntityReferenceInAttributes(xmlNode* element) {
  for (xmlAttr* attribute = element->properties; attribute; attribute = attribute->next)
    if (hasEntityReference(attribute->children)) return true;
  return false;
}

// Unexpanded entities would have to be expanded for canonical XML, and that
// expansion is what an entity bomb feeds on.
bool hasEntityReference(xmlNode* node) {
  // Siblings are taken in the loop and children by recursion. Character references and predefined
  // entities such as amp are already plain text here, so they do not cause a refusal.
  for (; node; node = node->next) {
    if (node->type == XML_ENTITY_REF_NODE) return true;
    if (node->type == XML_ELEMENT_NODE && (hasEntityReferenceInAttributes(node) || hasEntityReference(node->children)))
      return true;
  }
  return false;
}

struct Scope {
  xmlNode* root;
  xmlNode* excluded;
};

// Attributes and namespace nodes count as part of the element that holds them.
int isInScope(void* data, xmlNode* node, xmlNode* parent) {
  const auto* scope = static_cast<const Scope*>(data);
  // A namespace node is really an xmlNs, which has no parent field to follow, so the walk has to
  // start from the parent passed in.
  xmlNode* cursor = (node->type == XML_ATTRIBUTE_NODE || node->type == XML_NAMESPACE_DECL) ? parent : node;
  for (; cursor; cursor = cursor->parent) {
    // Tested before the root, so an excluded element inside the root drops out with everything
    // below it.
    if (cursor == scope->excluded) return 0;
    if (cursor == scope->root) return 1;
  }
  // The walk reached the top: with no root given the whole document is in scope, otherwise the
  // node lies outside the root.
  return scope->root == nullptr;
}

std::string takeBuffer(xmlOutputBuffer* buffer) {
  std::string text(reinterpret_cast<const char*>(xmlOutputBufferGetContent(buffer)), xmlOutputBufferGetSize(buffer));
  return text;
}

}  // namespace

// The current handler and its context are saved before the silent one replaces them, and the
// destructor puts them back.
XmlQuietErrors::XmlQuietErrors() : saved_(xmlStructuredError), savedContext_(xmlStructuredErrorContext) {
  xmlInitParser();
  xmlSetStructuredErrorFunc(nullptr, ignoreError);
}

XmlQuietErrors::~XmlQuietErrors() { xmlSetStructuredErrorFunc(savedContext_, saved_); }

int32_t parseXml(const std::string& bytes, bool forceUtf8, XmlDocPtr& doc) {
  if (bytes.empty() || bytes.size() > kMaxXmlBytes) return kErrXml;
  std::unique_ptr<xmlParserCtxt, ParserContextFree> context(xmlNewParserCtxt());
  if (!context) return kErrXml;
  // With forceUtf8 the given encoding overrides the one in the XML declaration.
  doc.reset(xmlCtxtReadMemory(context.get(), bytes.data(), static_cast<int>(bytes.size()), nullptr,
                              forceUtf8 ? "UTF-8" : nullptr, kParseOptions));
  if (!doc || !context->wellFormed || !xmlDocGetRootElement(doc.get()) || hasEntityReference(doc->children)) {
    doc.reset();
    return kErrXml;
  }
  return kOk;
}

bool canonicalize(xmlDoc* doc, xmlNode* root, xmlNode* excluded, const Canonicalization& method, std::string& out) {
  std::vector<xmlChar*> prefixes;
  // The array borrows the strings of method.inclusivePrefixes and ends with a null pointer, as
  // libxml2 expects; it is passed on in exclusive mode only.
  for (const std::string& prefix : method.inclusivePrefixes)
    prefixes.push_back(const_cast<xmlChar*>(reinterpret_cast<const xmlChar*>(prefix.c_str())));
  prefixes.push_back(nullptr);
  xmlOutputBuffer* buffer = xmlAllocOutputBuffer(nullptr);
  if (!buffer) return false;
  Scope scope{root, excluded};
  bool exclusive = method.mode == XML_C14N_EXCLUSIVE_1_0;
  int written = xmlC14NExecute(doc, isInScope, &scope, method.mode, exclusive ? prefixes.data() : nullptr,
                               method.withComments ? 1 : 0, buffer);
  // The text is copied before the close, which frees the buffer. On failure out keeps its old
  // value.
  if (written >= 0) out = takeBuffer(buffer);
  xmlOutputBufferClose(buffer);
  return written >= 0;
}

bool saveXml(xmlDoc* doc, bool withDeclaration, std::string& out) {
  xmlBuffer* buffer = xmlBufferCreate();
  if (!buffer) return false;
  xmlSaveCtxt* save = xmlSaveToBuffer(buffer, "UTF-8", withDeclaration ? 0 : XML_SAVE_NO_DECL);
  bool saved = save && xmlSaveDoc(save, doc) >= 0;
  // Closing flushes the remaining output, so it must come before the buffer is read. It stands
  // first in the condition so that the context is freed even when saving failed.
  if (save) saved = xmlSaveClose(save) >= 0 && saved;
  if (saved) out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
  xmlBufferFree(buffer);
  return saved;
}

}  // namespace cryptcore
