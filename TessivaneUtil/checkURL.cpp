#include "checkURL.h"

#include "Log.h"

#include <re2/re2.h>

#include <exception>
#include <regex>
#include <stdexcept>

std::vector<std::string> urlCheckList;
bool urlUnlocked;

namespace {

constexpr const char* kOriginPattern =
    R"(^https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|)"
    R"((([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?$)";

// Origins and hosts are matched by RE2, in time linear in the text whatever
// the list holds (a backtracking matcher took minutes on a list of stars).
// The bounds keep a hostile list from costing much memory to compile; a host
// name has at most 253 characters, so no real origin comes near them.
constexpr size_t kMaxOriginLength = 512;
constexpr size_t kMaxAllowPatternLength = 8192;

constexpr const char* kBlanks = " \t\n\v\f\r";

void logException(const char* message, const std::exception* error) {
  const char* text = error ? error->what() : nullptr;
  logWarning(message, text && *text ? text : "Unknown exception");
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// ".example.com" stands for every host below example.com, "10.1.2." for every
// address in that range.
std::string withWildcardDots(std::string entry) {
  if (!entry.empty() && entry.front() == '.') entry.insert(0, "*");
  if (!entry.empty() && entry.back() == '.') entry.push_back('*');
  return entry;
}

std::vector<std::string> splitEntries(const std::string& text) {
  static const std::regex separator(";");
  std::vector<std::string> entries;
  for (std::sregex_token_iterator piece(text.begin(), text.end(), separator, -1), end; piece != end; ++piece) {
    std::string entry = withWildcardDots(trimmed(piece->str()));
    if (!entry.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

// An address pattern such as "10.1.2.*": digits, dots and stars only.
bool isAddressPattern(const std::string& entry) {
  return entry.find_first_of("0123456789") != std::string::npos &&
         entry.find_first_not_of("0123456789.*") == std::string::npos;
}

// In an address pattern a star stands for one number: as "any non-blank
// text" it would also let a name such as 10.1.2.attacker.example unlock.
std::string toPattern(const std::string& entry) {
  static const std::regex star(R"(\*)");
  static const std::regex dot(R"(\.)");
  const char* anything = isAddressPattern(entry) ? "[0-9]*" : R"(\S*)";
  return std::regex_replace(std::regex_replace(entry, star, anything), dot, R"(\.)");
}

RE2::Options caseInsensitive() {
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

bool isOrigin(const std::string& origin) {
  static const RE2 pattern(kOriginPattern, caseInsensitive());
  return origin.size() <= kMaxOriginLength && RE2::FullMatch(origin, pattern);
}

// (e1\/?)|(e2\/?)|...: a host may carry the slash that ends an origin.
std::string allowPattern() {
  std::string pattern;
  for (const std::string& entry : urlCheckList) {
    const bool slash = !entry.empty() && entry.back() == '/';
    pattern += "(" + entry.substr(0, entry.size() - (slash ? 1 : 0)) + R"(\/?)|)";
  }
  if (!pattern.empty()) pattern.pop_back();
  return pattern;
}

// Browsers write the scheme in lower case, so its removal respects case; an
// upper-case origin keeps it and then only matches an entry such as "*".
std::string hostOf(const std::string& origin) {
  static const std::regex scheme(R"(https?:\/\/)");
  static const std::regex portAndRest(":.*");
  return std::regex_replace(std::regex_replace(origin, scheme, ""), portAndRest, "");
}

void matchHost(const std::string& origin) {
  if (!isOrigin(origin)) {
    logWarning("[Warning] ", "Input domain is not url");
    return;
  }
  if (urlUnlocked || urlCheckList.empty()) return;
  logNormal("Unlock original domain input: ", origin.c_str());
  const std::string pattern = allowPattern();
  if (pattern.size() > kMaxAllowPatternLength) {
    logWarning("unlock exception: ", "url check list too long");
    return;
  }
  const RE2 allowed(pattern, caseInsensitive());
  if (!allowed.ok()) throw std::runtime_error(allowed.error());
  if (RE2::FullMatch(hostOf(origin), allowed)) urlUnlocked = true;
}

}  // namespace

void setUnlockURL(const char* listText) {
  if (!listText || !*listText) return;
  try {
    const std::vector<std::string> entries = splitEntries(listText);
    logNormal("Enable url check list", "");
    urlUnlocked = false;
    std::vector<std::string> patterns;
    for (const std::string& entry : entries) {
      logNormal("Url check list: ", entry.c_str());
      patterns.push_back(toPattern(entry));
    }
    urlCheckList = std::move(patterns);
  } catch (const std::exception& error) {
    logException("setUnlockURL exception: ", &error);
  } catch (...) {
    logException("setUnlockURL exception: ", nullptr);
  }
}

void unlock(const char* origin) {
  if (!origin) {
    LOG_NULL_PARAMETER("domain");
    return;
  }
  try {
    matchHost(origin);
  } catch (const std::exception& error) {
    logException("unlock exception: ", &error);
  } catch (...) {
    logException("unlock exception: ", nullptr);
  }
}
