#pragma once
// checkURL: the allow list of page origins. A caller installs a list with
// setUnlockURL, offers an origin to unlock and then reads urlUnlocked; the
// three steps must run as one, since the state is process-wide and unguarded.
#include <cstddef>
#include <string>
#include <vector>

// Bounds of a list, checked before it is read: pages hand lists in, and a
// list of millions of patterns would hold every request that checks it.
constexpr size_t kMaxUrlListLength = 64 * 1024;
constexpr size_t kMaxUrlListPatterns = 1024;

// The entries of the last non-empty list, rewritten as ECMAScript regular
// expressions. A caller that must not leave a list behind clears it.
extern std::vector<std::string> urlCheckList;
// Set by unlock when an origin matched; cleared by every non-empty setUnlockURL.
extern bool urlUnlocked;

// Why the list is refused: longer than kMaxUrlListLength bytes or more than
// kMaxUrlListPatterns patterns (non-blank pieces); NULL when it may be read.
const char* urlListRefusal(const char* listText);

// Installs the ';'-separated list: host names, ".name" for every host below
// it, '*' for any run of non-blank characters. NULL or "" changes nothing; a
// refused list (logged) leaves an empty list, which never unlocks.
void setUnlockURL(const char* listText);

// Sets urlUnlocked when `origin` (scheme://host[:port]) is an http(s) origin
// whose host matches the list; never throws. Entries that are no host
// pattern (other regular-expression syntax) match as one alternation: one
// that does not compile spoils the list, one past 8 KiB is left out while the
// host patterns still match.
void unlock(const char* origin);
