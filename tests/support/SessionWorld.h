#pragma once
// The session suites' world: a sandbox with an executable folder that holds
// installed adapters, the session tables initialised into its product data
// folder, and requests built from key-value lists and answered as maps.
#include "Json.h"
#include "TessivaneSession.h"
#include "platform/wide.h"
#include "support/JsonText.h"
#include "support/TestEnv.h"

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testenv {

using Request = std::vector<std::pair<std::string, std::string>>;
using Reply = std::map<std::string, std::string>;

constexpr const char* kAllowedOrigin = "https://allowed.example";
constexpr const char* kQvxRow = "ULVZKQUIBCryptQVXAdapter";
constexpr const char* kAtlRow = "ULVZKQUIBCryptATLAdapter";

// A request for a new session of the first table row, new enough on both sides.
inline Request openingRequest(const std::string& function) {
  return {{"FunctionName", function}, {"LibDir", "ULV"}, {"ComName", kQvxRow}, {"minServerVersion", "1.0.0.0"}};
}

inline Request with(Request request, const Request& more) {
  request.insert(request.end(), more.begin(), more.end());
  return request;
}

// Parsed from JSON text, as the request handler hands requests over.
inline JsonMapPtr parseRequest(const Request& request) {
  return JsonMapPtr(parseJsonMap(jsonObject(request).c_str()));
}

inline Reply toReply(const JsonMap* map) {
  Reply reply;
  for (int32_t i = 0; i < map->count; ++i)
    if (map->entries[i].value) reply[map->entries[i].key] = map->entries[i].value;
  return reply;
}

class SessionWorld {
 public:
  SessionWorld() : record_("SESSION_FIXTURE_RECORD", sandbox_ / "record.txt"), display_("DISPLAY", std::nullopt) {
    std::filesystem::create_directories(executableFolder() + "/ULV");
    install(SESSION_FIXTURE_ADAPTER, "ULV", kQvxRow);
  }
  ~SessionWorld() { releaseAll(); }

  // Logging on (before start) into the sandbox's log folder.
  void enableLog() { sandbox_.enableLog("TessivaneSession"); }
  void start() {
    initSessions();
    setExecutableFolder(platform::utf8ToWideReplacing(executableFolder()).c_str());
  }

  void install(const char* library, const std::string& libDir, const std::string& comName) {
    std::filesystem::create_directories(executableFolder() + "/" + libDir);
    std::filesystem::copy_file(library, executableFolder() + "/" + libDir + "/" + comName + ".so",
                               std::filesystem::copy_options::overwrite_existing);
  }

  Reply dispatch(const Request& request, const char* origin = kAllowedOrigin) {
    JsonMapPtr map = parseRequest(request);
    JsonMapPtr reply(dispatchRequest(map.get(), origin));
    return reply ? toReply(reply.get()) : Reply{{"<none>", ""}};
  }
  // Opens a session with an echo and returns its id.
  std::string openEcho(Request extra = {}) {
    Request request = openingRequest("TessivaneEcho");
    request.insert(request.end(), extra.begin(), extra.end());
    return dispatch(request)["SessionID"];
  }

  int32_t usedSlots() const {
    int32_t used = 0;
    for (const SessionSlot& slot : sessionSlots) used += slot.sessionId != nullptr;
    return used;
  }
  bool allFree() const {
    for (int32_t i = 0; i < kSessionSlotCount; ++i)
      if (sessionSlots[i].sessionId || sessionSlots[i].module || sessionAge[i] != kSessionAgeFree) return false;
    return true;
  }
  // Every file left in the slots' folders.
  std::vector<std::string> leftCopies() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataFolder() + "/Tempfile"))
      if (!entry.is_directory()) files.push_back(entry.path());
    return files;
  }
  // The fixture's call lines: file|function|index|url.
  std::vector<std::string> records() const { return readLines(sandbox_ / "record.txt"); }
  std::vector<std::string> logLines() const { return sandbox_.logLines(); }

  std::string executableFolder() const { return sandbox_ / "exe"; }
  std::string dataFolder() const { return sandbox_ / "appdata/ULVQUIBTessivane"; }
  std::string slotFolder(int32_t index) const { return dataFolder() + "/Tempfile/Session_" + std::to_string(index); }
  const Sandbox& sandbox() const { return sandbox_; }

  static void releaseAll() {
    std::lock_guard<std::mutex> hold(sessionLock);
    for (int32_t index = findOldestSession(); index >= 0; index = findOldestSession()) {
      releaseSession(index);
      sessionAge[index] = kSessionAgeFree;
    }
  }

 private:
  Sandbox sandbox_;
  ScopedEnv record_;
  ScopedEnv display_;
};

}  // namespace testenv
