#pragma once
// What the targets that reach libxml2 share: the guard that no external
// entity or DTD is ever fetched. Kept apart from FuzzSupport.h, which the
// targets without libxml2 include.
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <cstdio>
#include <cstdlib>

namespace fuzzsupport {

inline xmlParserInputPtr refuseExternalEntity(const char* url, const char* id, xmlParserCtxtPtr) {
  std::fprintf(stderr, "an external entity was fetched: %s %s\n", url ? url : "(none)", id ? id : "(none)");
  std::abort();
}

// Makes the process's one libxml2 abort on any external entity or DTD it
// would load, whoever parses.
inline void refuseExternalEntities() {
  xmlInitParser();
  xmlSetExternalEntityLoader(refuseExternalEntity);
}

}  // namespace fuzzsupport
