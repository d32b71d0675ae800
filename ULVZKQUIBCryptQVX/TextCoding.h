#pragma once
// Texts across the component boundary: BSTRs to UTF-8 and back, code pages
// through iconv, standard Base64, and a text holder for secrets.
#include "ResultCodes.h"
#include "platform/com/bstr.h"

#include <string>

namespace quib {

// UTF-8 of a BSTR (NULL is the empty text); false when it holds no valid text.
bool bstrToUtf8(BSTR text, std::string& out);
// A new BSTR of the UTF-8 text; NULL when memory runs out or the text is not UTF-8.
BSTR utf8ToBstr(const std::string& text);

// A PIN or other secret: its bytes are wiped when it ends, and it is never
// copied, so no stray copy is left in freed memory.
class SecretText {
 public:
  explicit SecretText(BSTR text);
  ~SecretText();
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;

  const std::string& text() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  std::string text_;
};

// The iconv name of a code page: a Windows number such as "65001" or "950",
// or an iconv name; "" is `currentCodePage`. kBadCodePage when iconv knows none.
Code codePageName(const std::string& codePage, int currentCodePage, std::string& name);
bool isKnownCodePage(int codePage);
// kBadCodePage when the text does not convert.
Code fromUtf8(const std::string& text, const std::string& codePageName, std::string& out);
Code toUtf8(const std::string& bytes, const std::string& codePageName, std::string& out);

std::string base64Encode(const std::string& bytes);
// Standard Base64; white space between groups is allowed. False for anything else.
bool base64Decode(const std::string& text, std::string& bytes);

}  // namespace quib
