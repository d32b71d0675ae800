#pragma once
// Untrusted XML in and out: parsing with external entities, network access,
// DTD loading and entity expansion off; canonical XML of a subtree; saving.
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <vector>

#include "CoreTypes.h"

namespace cryptcore {

// Larger documents are refused before parsing.
constexpr size_t kMaxXmlBytes = 32u << 20;

struct XmlDocFree {
  void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// Silences libxml2's error output on this thread while it lives; the codes
// returned say what went wrong.
class XmlQuietErrors {
 public:
  XmlQuietErrors();
  ~XmlQuietErrors();
  XmlQuietErrors(const XmlQuietErrors&) = delete;
  XmlQuietErrors& operator=(const XmlQuietErrors&) = delete;

 private:
  xmlStructuredErrorFunc saved_;
  void* savedContext_;
};

// kOk, or kErrXml for a document that is too large, not well-formed, without
// a root element, or with entity references (which would need expansion).
// `forceUtf8` reads the bytes as UTF-8 whatever the declaration names.
int32_t parseXml(const std::string& bytes, bool forceUtf8, XmlDocPtr& doc);

struct Canonicalization {
  int mode = 0;  // xmlC14NMode: XML_C14N_1_0 or XML_C14N_EXCLUSIVE_1_0
  bool withComments = false;
  std::vector<std::string> inclusivePrefixes;  // exclusive mode only
};

// The canonical form of the subtree at `root` (the whole document when NULL)
// without the subtree at `excluded` (none when NULL).
bool canonicalize(xmlDoc* doc, xmlNode* root, xmlNode* excluded, const Canonicalization& method, std::string& out);

// The document in UTF-8, with an XML declaration when `withDeclaration`.
bool saveXml(xmlDoc* doc, bool withDeclaration, std::string& out);

}  // namespace cryptcore
