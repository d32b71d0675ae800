#pragma once
// Helpers for the instruction-message suites: the wire text of a record, and
// records signed for a chosen time value.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Message.h"

namespace testmsg {

struct MessageDeleter {
  void operator()(TessivaneMessage* message) const { freeMessage(message); }
};
using Owned = std::unique_ptr<TessivaneMessage, MessageDeleter>;

inline std::string orEmpty(const char* text) { return text ? text : ""; }

inline std::string timeValueOf(const TessivaneMessage& m) {
  return orEmpty(m.timePiece1) + orEmpty(m.timePiece2) + orEmpty(m.timePiece3) + orEmpty(m.timePiece4);
}

// The JSON text a sender puts on the wire.
inline std::string wireText(const TessivaneMessage& m) {
  return "{\"From\":\"" + orEmpty(m.From) + "\", \"To\":\"" + orEmpty(m.To) + "\", \"Instruction\":\"" +
         orEmpty(m.Instruction) + "\", \"Message\":\"" + orEmpty(m.Message) + "\", \"TimeValue\":\"" +
         timeValueOf(m) + "\", \"HashValue\":\"" + orEmpty(m.HashValue) + "\"}";
}

inline void replaceField(char*& field, const std::string& text) {
  std::free(field);
  field = strdup(text.c_str());
}

// A message made as createMessage does, but dated `timeValue` and signed for it.
inline Owned signedAt(const char* instruction, int64_t timeValue, const char* to = "ULVQUIBTessivane.exe",
                      const char* from = "TessivaneWorker") {
  Owned m(createMessage(from, to, instruction));
  char hex[24];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(timeValue));
  const std::string text = hex;
  replaceField(m->timePiece1, text.substr(0, 3));
  replaceField(m->timePiece2, text.size() > 3 ? text.substr(3, 4) : "");
  replaceField(m->timePiece3, text.size() > 7 ? text.substr(7, 4) : "");
  replaceField(m->timePiece4, text.size() > 11 ? text.substr(11, 5) : "");
  std::free(m->HashValue);
  m->HashValue = getMessageHash(m.get());
  return m;
}

// Wire text of a fresh, correctly signed message. A receiver takes a signed
// text once: the same instruction sent again within its second needs
// another sender name.
inline std::string freshText(const char* instruction, const char* to = "ULVQUIBTessivane.exe",
                             const char* from = "TessivaneWorker") {
  return wireText(*signedAt(instruction, getTimeValue(), to, from));
}

}  // namespace testmsg
