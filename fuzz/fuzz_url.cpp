// Feeds arbitrary allow lists and origins to the allow list and holds every
// answer to what the list means (support/UrlListMeaning.h, on RE2). An input
// is "<repeat byte><list unit>\n<origin>\n<origin>…": the list is the unit
// written (repeat byte + 1) times, so that short inputs reach the list
// bounds and the compile bound of the regular expressions; an origin without
// "://" is offered as https://<origin>.
#include "FuzzSupport.h"
#include "checkURL.h"
#include "support/UrlListMeaning.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxOrigins = 4;

void failWith(const std::string& list, const std::string& origin, bool unlocked) {
  std::fprintf(stderr, "origin \"%s\": matcher %s, the list's meaning %s; list of %zu bytes: \"%.300s\"\n",
               origin.c_str(), unlocked ? "unlocks" : "does not", unlocked ? "does not" : "unlocks", list.size(),
               list.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::sandbox();  // logging stays off: no ini anywhere
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<std::string> pieces = fuzzsupport::split(data + 1, size - 1, '\n', kMaxOrigins + 1);
  // The list is a C text: it ends at its first NUL.
  const std::string unit = pieces[0].c_str();
  std::string list;
  for (int i = 0; i <= data[0]; ++i) list += unit;

  urlCheckList.clear();
  urlUnlocked = false;
  setUnlockURL(list.c_str());
  const urlmeaning::ListMeaning meaning(list);
  for (size_t i = 1; i < pieces.size(); ++i) {
    const std::string given = pieces[i].c_str();
    const std::string origin = given.find("://") == std::string::npos ? "https://" + given : given;
    urlUnlocked = false;
    unlock(origin.c_str());
    if (urlUnlocked != meaning.admits(origin)) failWith(list, origin, urlUnlocked);
  }
  return 0;
}
