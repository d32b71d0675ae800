#include "checkURL.h"

#include "Log.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string_view>

std::vector<std::string> urlCheckList;
bool urlUnlocked;

namespace {

constexpr const char* kOriginPattern =
    R"(^https?:\/\/(((25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)(\.(25[0-5]|2[0-4][0-9]|[01]?[0-9][0-9]?)){3})|)"
    R"((([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9])(\.([a-zA-Z0-9]|[a-zA-Z0-9][a-zA-Z0-9\-]{0,61}[a-zA-Z0-9]))*))\/?(:\d+)?$)";

// Origins are checked by RE2, in time linear in the text. Entries written
// as host patterns (names, dots and stars, which is what lists hold) are
// matched directly, in time bounded by the entry and the host; RE2 takes the
// rest, as one alternation whose size is bounded so that a hostile list
// costs little memory to compile. A host name has at most 253 characters, so
// no real origin comes near the origin bound.
constexpr size_t kMaxOriginLength = 512;
constexpr size_t kMaxAllowPatternLength = 8192;

constexpr const char* kBlanks = " \t\n\v\f\r";
// What a star becomes: any run of non-blank characters, or in an address
// pattern a run of digits.
constexpr std::string_view kAnyRun = R"(\S*)";
constexpr std::string_view kDigitRun = "[0-9]*";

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

// Calls `use` with each piece between the ';' separators.
template <typename Use>
void forEachPiece(std::string_view text, Use use) {
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find(';', start), text.size());
    use(text.substr(start, end - start));
    start = end + 1;
  }
}

bool isBlank(std::string_view piece) { return piece.find_first_not_of(kBlanks) == std::string_view::npos; }

std::vector<std::string> splitEntries(std::string_view text) {
  std::vector<std::string> entries;
  forEachPiece(text, [&](std::string_view piece) {
    std::string entry = withWildcardDots(trimmed(std::string(piece)));
    if (!entry.empty()) entries.push_back(std::move(entry));
  });
  return entries;
}

// An address pattern such as "10.1.2.*": digits, dots and stars only, and
// the slash that may end any entry.
bool isAddressPattern(std::string_view entry) {
  if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  return entry.find_first_of("0123456789") != std::string_view::npos &&
         entry.find_first_not_of("0123456789.*") == std::string_view::npos;
}

// In an address pattern a star stands for one number: as "any non-blank
// text" it would also let a name such as 10.1.2.attacker.example unlock.
std::string toPattern(const std::string& entry) {
  const std::string_view anything = isAddressPattern(entry) ? kDigitRun : kAnyRun;
  std::string pattern;
  for (const char c : entry) {
    if (c == '*')
      pattern += anything;
    else if (c == '.')
      pattern += R"(\.)";
    else
      pattern += c;
  }
  return pattern;
}

// ---- Host patterns ----------------------------------------------------------

// One step of a rewritten entry that uses no regular-expression syntax but
// what the rewriting puts in: a character, or a run of characters.
struct HostStep {
  enum Kind { Character, AnyRun, DigitRun } kind;
  char character;
};
using HostPattern = std::vector<HostStep>;

bool isHostCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// The steps of `pattern`, or nothing when it uses other syntax. Runs next to
// each other are one run.
std::optional<HostPattern> asHostPattern(std::string_view pattern) {
  HostPattern steps;
  while (!pattern.empty()) {
    HostStep step{HostStep::Character, pattern[0]};
    size_t length = 1;
    if (pattern.substr(0, 2) == R"(\.)") {
      step.character = '.', length = 2;
    } else if (pattern.substr(0, 3) == kAnyRun) {
      step.kind = HostStep::AnyRun, length = 3;
    } else if (pattern.substr(0, 6) == kDigitRun) {
      step.kind = HostStep::DigitRun, length = 6;
    } else if (!isHostCharacter(pattern[0])) {
      return std::nullopt;
    }
    pattern.remove_prefix(length);
    if (step.kind == HostStep::Character || steps.empty() || steps.back().kind != step.kind) steps.push_back(step);
  }
  return steps;
}

unsigned char lowerByte(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

// A set of steps, one bit each, and one more bit for the end of the pattern.
using StepSet = std::vector<uint64_t>;

// to |= from moved on by one step.
void addNextSteps(const StepSet& from, StepSet& to) {
  uint64_t carry = 0;
  for (size_t word = 0; word < from.size(); ++word) {
    to[word] |= (from[word] << 1) | carry;
    carry = from[word] >> 63;
  }
}

// The whole host against the steps, all reached steps moved at once for each
// character (a bit-parallel automaton): time bounded by the host's length
// times the pattern's in words.
bool matchesWhole(const HostPattern& steps, std::string_view host) {
  size_t characters = 0;
  for (const HostStep& step : steps) characters += step.kind == HostStep::Character;
  if (characters > host.size()) return false;

  const size_t words = steps.size() / 64 + 1;
  StepSet anyRuns(words), digitRuns(words), runs(words), reached(words), next(words), moving(words);
  // The steps of each character of the host; those of other characters
  // never move.
  std::array<int, 256> setOf;
  setOf.fill(-1);
  std::vector<StepSet> characterSteps;
  for (const char c : host) {
    int& index = setOf[lowerByte(c)];
    if (index < 0) {
      index = static_cast<int>(characterSteps.size());
      characterSteps.emplace_back(words);
    }
  }
  for (size_t i = 0; i < steps.size(); ++i) {
    const uint64_t bit = uint64_t{1} << (i % 64);
    if (steps[i].kind == HostStep::AnyRun) anyRuns[i / 64] |= bit;
    if (steps[i].kind == HostStep::DigitRun) digitRuns[i / 64] |= bit;
    const int index = steps[i].kind == HostStep::Character ? setOf[lowerByte(steps[i].character)] : -1;
    if (index >= 0) characterSteps[static_cast<size_t>(index)][i / 64] |= bit;
  }
  for (size_t word = 0; word < words; ++word) runs[word] = anyRuns[word] | digitRuns[word];
  // A run may stand for nothing: a reached run reaches the step after it
  // (never another run: runs next to each other are one).
  const auto passEmptyRuns = [&](StepSet& set) {
    for (size_t word = 0; word < words; ++word) moving[word] = set[word] & runs[word];
    addNextSteps(moving, set);
  };
  reached[0] = 1;
  passEmptyRuns(reached);
  for (const char c : host) {
    const StepSet& matching = characterSteps[static_cast<size_t>(setOf[lowerByte(c)])];
    const auto byte = static_cast<unsigned char>(c);
    const uint64_t anyFits = std::isspace(byte) ? 0 : ~uint64_t{0};
    const uint64_t digitFits = std::isdigit(byte) ? ~uint64_t{0} : 0;
    uint64_t any = 0;
    for (size_t word = 0; word < words; ++word) {
      moving[word] = reached[word] & matching[word];
      next[word] = reached[word] & ((anyRuns[word] & anyFits) | (digitRuns[word] & digitFits));
    }
    addNextSteps(moving, next);
    passEmptyRuns(next);
    for (const uint64_t word : next) any |= word;
    if (!any) return false;
    reached.swap(next);
  }
  return (reached[steps.size() / 64] >> (steps.size() % 64)) & 1;
}

// As the regular expression (pattern\/?) would: the host may end in the
// slash that ends an origin.
bool hostPatternMatches(const HostPattern& steps, std::string_view host) {
  return matchesWhole(steps, host) || (!host.empty() && host.back() == '/' &&
                                       matchesWhole(steps, host.substr(0, host.size() - 1)));
}

// Texts are matched byte by byte: in UTF-8, case folding would let a
// non-ASCII letter such as the Kelvin sign stand for a letter of a host name.
RE2::Options caseInsensitive() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

bool isOrigin(const std::string& origin) {
  static const RE2 pattern(kOriginPattern, caseInsensitive());
  return origin.size() <= kMaxOriginLength && RE2::FullMatch(origin, pattern);
}

std::string_view withoutTrailingSlash(std::string_view entry) {
  if (!entry.empty() && entry.back() == '/') entry.remove_suffix(1);
  return entry;
}

// (e1\/?)|(e2\/?)|...: a host may carry the slash that ends an origin.
std::string allowPattern(const std::vector<std::string_view>& entries) {
  std::string pattern;
  for (const std::string_view entry : entries) pattern += "(" + std::string(entry) + R"(\/?)|)";
  if (!pattern.empty()) pattern.pop_back();
  return pattern;
}

// The list's entries that need RE2 match as one alternation; one that is no
// regular expression spoils the whole list, before any entry is tried. An
// alternation past the compile bound is left out (and said), not the list:
// its host patterns still match.
bool hostAllowed(const std::string& host) {
  std::vector<HostPattern> hostPatterns;
  std::vector<std::string_view> expressions;
  for (const std::string& entry : urlCheckList) {
    const std::string_view pattern = withoutTrailingSlash(entry);
    if (std::optional<HostPattern> steps = asHostPattern(pattern))
      hostPatterns.push_back(std::move(*steps));
    else
      expressions.push_back(pattern);
  }
  std::optional<RE2> allowed;
  if (!expressions.empty()) {
    const std::string pattern = allowPattern(expressions);
    if (pattern.size() <= kMaxAllowPatternLength) {
      allowed.emplace(pattern, caseInsensitive());
      if (!allowed->ok()) throw std::runtime_error(allowed->error());
    } else {
      logWarning("unlock: ", "url check list too long, its regular expressions are not matched");
    }
  }
  for (const HostPattern& steps : hostPatterns)
    if (hostPatternMatches(steps, host)) return true;
  return allowed && RE2::FullMatch(host, *allowed);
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
  if (hostAllowed(hostOf(origin))) urlUnlocked = true;
}

}  // namespace

const char* urlListRefusal(const char* listText) {
  if (!listText) return nullptr;
  const size_t length = strnlen(listText, kMaxUrlListLength + 1);
  if (length > kMaxUrlListLength) return "list longer than 65536 bytes";
  size_t patterns = 0;
  forEachPiece(std::string_view(listText, length), [&](std::string_view piece) { patterns += !isBlank(piece); });
  return patterns > kMaxUrlListPatterns ? "list of more than 1024 patterns" : nullptr;
}

void setUnlockURL(const char* listText) {
  if (!listText || !*listText) return;
  // A list past the bounds is not read at all, and leaves nothing that
  // could unlock.
  if (const char* reason = urlListRefusal(listText)) {
    logWarning("setUnlockURL refused: ", reason);
    urlCheckList.clear();
    urlUnlocked = false;
    return;
  }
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
