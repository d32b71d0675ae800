#pragma once
// What an allow list of page origins admits, worked out from what its entries
// mean rather than from the matcher's own rewriting: the reference that the
// allow-list suite and its fuzz target hold the matcher to.
//
// A list is cut at ';'; each piece is trimmed, and a leading or trailing dot
// stands for any run before or after it. An entry of letters, digits, '-',
// '_', dots and stars (and one slash at its end) is a host pattern: dots are
// dots, a star is any run of non-blank characters, or of digits in an entry of
// digits, dots and stars. Any other entry is a regular expression, its stars
// and dots spelled as \S* and \. ; those of a list match as one alternation of
// (entry\/?), which spoils the whole list when it does not compile and is left
// out when it is longer than 8 KiB. A list longer than 64 KiB or of more than
// 1024 non-blank pieces admits nothing.
#include <re2/re2.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

namespace urlmeaning {

constexpr size_t kMaxListBytes = 65536;
constexpr size_t kMaxPatterns = 1024;
constexpr size_t kMaxAlternationBytes = 8192;
constexpr size_t kMaxOriginBytes = 512;
constexpr const char* kBlanks = " \t\n\v\f\r";

inline std::vector<std::string> piecesOf(const std::string& list) {
  std::vector<std::string> pieces;
  for (size_t start = 0; start < list.size();) {
    size_t end = list.find(';', start);
    if (end == std::string::npos) end = list.size();
    pieces.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

// The piece trimmed, with the stars that its end dots stand for; "" when blank.
inline std::string entryOf(const std::string& piece) {
  const size_t first = piece.find_first_not_of(kBlanks);
  if (first == std::string::npos) return {};
  std::string entry = piece.substr(first, piece.find_last_not_of(kBlanks) - first + 1);
  if (entry.front() == '.') entry.insert(0, "*");
  if (entry.back() == '.') entry += '*';
  return entry;
}

inline std::string withoutFinalSlash(std::string entry) {
  if (!entry.empty() && entry.back() == '/') entry.pop_back();
  return entry;
}

inline bool onlyOf(const std::string& text, bool (*allowed)(unsigned char)) {
  for (const char c : text)
    if (!allowed(static_cast<unsigned char>(c))) return false;
  return true;
}

inline bool isHostPattern(const std::string& body) {
  return onlyOf(body, [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '*'; });
}

inline bool isAddressPattern(const std::string& body) {
  const bool hasDigit = body.find_first_of("0123456789") != std::string::npos;
  return hasDigit && onlyOf(body, [](unsigned char c) { return std::isdigit(c) || c == '.' || c == '*'; });
}

// A host pattern as a regular expression of its own, the final slash that an
// origin may carry included. Stars next to each other are one run.
inline std::string hostPatternExpression(const std::string& body) {
  const std::string run = isAddressPattern(body) ? "[0-9]*" : "[^\t\n\v\f\r ]*";
  std::string expression;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '*' && i > 0 && body[i - 1] == '*') continue;
    expression += body[i] == '*' ? run : body[i] == '.' ? std::string("[.]") : std::string(1, body[i]);
  }
  return expression + "/?";
}

inline std::string spelled(const std::string& entry) {
  std::string text;
  for (const char c : entry) text += c == '*' ? std::string(R"(\S*)") : c == '.' ? std::string(R"(\.)") : std::string(1, c);
  return text;
}

inline RE2::Options caseInsensitive() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

inline bool isLabel(const std::string& label) {
  return !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         onlyOf(label, [](unsigned char c) { return std::isalnum(c) || c == '-'; });
}

// The host of an http(s) origin: scheme, "://", dotted labels, an optional
// "/", an optional ":port". False when it is no such origin. The scheme is
// taken off only when written in lower case, as a browser writes it; else the
// host is the scheme word.
inline bool hostOf(const std::string& origin, std::string& host) {
  if (origin.size() > kMaxOriginBytes) return false;
  const size_t colon = origin.find("://");
  if (colon == std::string::npos) return false;
  const std::string scheme = origin.substr(0, colon);
  if (strcasecmp(scheme.c_str(), "http") != 0 && strcasecmp(scheme.c_str(), "https") != 0) return false;
  std::string rest = origin.substr(colon + 3);
  const size_t portAt = rest.find(':');
  if (portAt != std::string::npos) {
    const std::string port = rest.substr(portAt + 1);
    if (port.empty() || !onlyOf(port, [](unsigned char c) { return std::isdigit(c) != 0; })) return false;
  }
  std::string name = rest.substr(0, portAt);
  if (!name.empty() && name.back() == '/') name.pop_back();
  for (size_t start = 0;;) {
    const size_t dot = name.find('.', start);
    if (!isLabel(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start))) return false;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  host = scheme == "http" || scheme == "https" ? rest.substr(0, portAt) : scheme;
  return true;
}

// What one list admits; its expressions are compiled once for all origins.
class ListMeaning {
 public:
  explicit ListMeaning(const std::string& list) {
    if (list.size() > kMaxListBytes) return;
    std::vector<std::string> expressions;
    std::string hostPatterns;
    std::set<std::string> seen;  // a host pattern written twice is tried once
    size_t patterns = 0;
    for (const std::string& piece : piecesOf(list)) {
      patterns += piece.find_first_not_of(kBlanks) != std::string::npos;
      const std::string entry = entryOf(piece);
      if (entry.empty()) continue;
      const std::string body = withoutFinalSlash(entry);
      if (!isHostPattern(body))
        expressions.push_back(body);
      else if (seen.insert(body).second)
        hostPatterns += (hostPatterns.empty() ? "(?:" : "|(?:") + hostPatternExpression(body) + ")";
    }
    if (patterns > kMaxPatterns) return;
    std::string alternation;
    for (const std::string& body : expressions)
      alternation += (alternation.empty() ? "(" : "|(") + spelled(body) + R"(\/?))";
    if (!expressions.empty() && alternation.size() <= kMaxAlternationBytes) {
      expressions_ = std::make_unique<RE2>(alternation, caseInsensitive());
      // An alternation that does not compile spoils the whole list.
      if (!expressions_->ok()) return;
    }
    // Each host pattern stands on its own; they are joined only to compile once.
    if (!hostPatterns.empty()) {
      RE2::Options roomy = caseInsensitive();
      roomy.set_max_mem(int64_t{256} << 20);
      hostPatterns_ = std::make_unique<RE2>(hostPatterns, roomy);
    }
  }

  bool admits(const std::string& origin) const {
    std::string host;
    if (!hostOf(origin, host)) return false;
    if (expressions_ && expressions_->ok() && RE2::FullMatch(host, *expressions_)) return true;
    if (hostPatterns_ && !hostPatterns_->ok()) std::abort();  // the reference itself failed
    return hostPatterns_ && RE2::FullMatch(host, *hostPatterns_);
  }

 private:
  std::unique_ptr<RE2> hostPatterns_;
  std::unique_ptr<RE2> expressions_;
};

// Whether a fresh list `list` admits `origin`.
inline bool unlocks(const std::string& list, const std::string& origin) { return ListMeaning(list).admits(origin); }

}  // namespace urlmeaning
