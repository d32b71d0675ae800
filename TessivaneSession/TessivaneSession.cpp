#include "TessivaneSession.h"

#include "AES.h"
#include "Log.h"
#include "TessivaneValue.h"
#include "Tool.h"
#include "WindowRaiser.h"
#include "ZKLog.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/wide.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

SessionSlot sessionSlots[kSessionSlotCount];
uint64_t sessionAge[kSessionSlotCount];
uint64_t sessionSequence = 0;
std::mutex sessionLock;

namespace {

constexpr const char* kSourceName = "TessivaneSession.cpp";
constexpr const char* kProductName = "ULVQUIBTessivane";
constexpr const char* kServerVersion = "1.0.23.0510";
constexpr const char* kVersionFileName = "ULVQUIBTessivaneMainVersion";
constexpr const char* kVersionFileText = "Tessivane version=1.0.23.0510";
constexpr const char* kSessionIdAlphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr size_t kSessionIdLetters = 8;  // of the alphabet, then the suffix
constexpr const char* kSessionIdSuffix = "_SID";

constexpr size_t kNameLength = 64;        // LibDir, ComName, version texts
constexpr size_t kLongNameLength = 512;   // PathID, InstallerName, FunctionName
constexpr size_t kBuiltPathLength = 512;  // adapter and installer file paths

constexpr int32_t kCodeBase = 61000;
constexpr int32_t kUnavailable = 61001;
constexpr int32_t kInvalidArgument = 61005;
constexpr int32_t kOutOfPathTable = 61009;
constexpr int32_t kServerTooOld = 61203;
constexpr int32_t kAdapterTooOld = 61204;
constexpr int32_t kLoadFailed = 61902;
constexpr int32_t kNoEntryPoint = 61906;

struct AdapterRow {
  const char* pathId;
  const char* libDir;
  const char* comName;
};
const AdapterRow kPathTable[] = {
    {"6A1F0C3E94B24D7A8E51C0B7D2F4A913", "ULV", "ULVZKQUIBCryptQVXAdapter"},
    {"B83D27E05F6C4A19A2E7913C4D0B65F8", "ULV", "ULVZKQUIBCryptATLAdapter"},
};

wchar_t dataFolder[kSessionPathLength];
wchar_t executableFolder[kSessionPathLength];

// Where a session is opened while every slot is in use: the oldest session
// gives up its slot only to a new one that has passed its whole opening, so
// a refused page never costs another page its session.
constexpr int32_t kOpeningIndex = kSessionSlotCount;
SessionSlot openingSlot;
uint64_t openingAge = kSessionAgeFree;

SessionSlot& slotAt(int32_t index) { return index == kOpeningIndex ? openingSlot : sessionSlots[index]; }
uint64_t& ageAt(int32_t index) { return index == kOpeningIndex ? openingAge : sessionAge[index]; }

using Text = HeapText;
using WideText = HeapWideText;

std::string narrow(const std::wstring& wide) {
  std::string text;
  platform::wideToUtf8(wide, text);
  return text;
}

using platform::Descriptor;

// ---- Reading the request ----------------------------------------------------

// The decoded value cut to the buffer; an absent key leaves it empty. The
// buffers are read as texts only: nothing after the terminator is cleared.
void readValue(const JsonMap* map, const char* key, char* buffer, size_t capacity) {
  readJsonMapValue(map, key, buffer, capacity);
}

// "true" 1, "false" 0, other text its atoi value, an absent key 0.
int32_t readFlagNumber(const JsonMap* map, const char* key) {
  Text value(getJsonMapValue(map, key));
  if (!value) return 0;
  if (std::strcmp(value.get(), "true") == 0) return 1;
  if (std::strcmp(value.get(), "false") == 0) return 0;
  return std::atoi(value.get());
}

// An id of the form the service gives out: 8 characters of the id alphabet
// and "_SID". Any other id that a page names could be a part of every id the
// service gives out, and the substring lookup would send other pages' requests
// to the session opened under it.
bool hasGeneratedIdForm(const char* id) {
  if (std::strlen(id) != kSessionIdLetters + std::strlen(kSessionIdSuffix) ||
      std::strcmp(id + kSessionIdLetters, kSessionIdSuffix) != 0)
    return false;
  for (size_t i = 0; i < kSessionIdLetters; ++i)
    if (!std::strchr(kSessionIdAlphabet, id[i])) return false;
  return true;
}

bool isName(const char* name, const char* builtIn) { return strcasecmp(name, builtIn) == 0; }
bool isReleaseName(const char* name) {
  return isName(name, "TessivaneClose") || isName(name, "TessivaneForceRelease") || isName(name, "TessivaneRelease");
}
bool isEchoName(const char* name) { return isName(name, "TessivaneEcho") || isName(name, "Echo"); }

// ---- Error replies ----------------------------------------------------------

// The reply map replaced by a new empty one: nothing gathered so far, such as
// a created "SessionID", goes out with an error. NULL when none can be had.
JsonMap* resetReply(JsonMap* reply, int line) {
  freeJsonMap(reply);
  JsonMap* fresh = newJsonMap();
  logNormal("reset Tessivane Json at file: ", kSourceName);
  logNormalInt("reset Tessivane Json at line: ", line);
  if (!fresh) LOG_ALLOCATION_FAILURE();
  return fresh;
}

JsonMap* errorReply(JsonMap* reply, int32_t code, int line) {
  JsonMap* fresh = resetReply(reply, line);
  if (fresh) setJsonMapResult(fresh, code);
  return fresh;
}

JsonMap* textReply(JsonMap* reply, const char* text, int line) {
  JsonMap* fresh = resetReply(reply, line);
  if (fresh) setJsonMapValue(fresh, "result", text);
  return fresh;
}

// ---- Calling an adapter -----------------------------------------------------

void appendJsonString(std::string& out, const char* text) {
  out += '"';
  for (const char* c = text; *c; ++c) {
    const unsigned char byte = static_cast<unsigned char>(*c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += *c;
    } else if (byte < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += *c;
    }
  }
  out += '"';
}

// The map as the flat JSON object an adapter's callMethod parses, values
// plain. Quotes are escaped, so a value (the page's origin, say) can never
// add a key of its own.
std::string flatJsonText(const JsonMap* map) {
  std::string out = "{";
  for (int32_t i = 0; i < map->count && i < kJsonMapCapacity; ++i) {
    const JsonMapEntry& entry = map->entries[i];
    if (!entry.key || !entry.value) continue;
    if (out.size() > 1) out += ',';
    appendJsonString(out, entry.key);
    out += ':';
    appendJsonString(out, entry.value);
  }
  return out + "}";
}

// The adapter's answer, owned by the adapter; NULL when the slot has no entry point.
const char* callAdapter(const SessionSlot& slot, const JsonMap* map, const char* name) {
  if (slot.callJsonMapMethod) return slot.callJsonMapMethod(map, name);
  if (!slot.callMethod) return nullptr;
  if (map->sourceText) return slot.callMethod(map->sourceText);
  return slot.callMethod(flatJsonText(map).c_str());
}

// A call map of one of the adapter's system functions; url may be NULL.
JsonMapPtr systemCallMap(const char* function, const char* index, const char* url) {
  JsonMapPtr map(newJsonMap());
  if (!map) return map;
  setJsonMapValue(map.get(), "functionname", function);
  if (url) setJsonMapValue(map.get(), "url", url);
  setJsonMapValue(map.get(), "AdapterJsonKeyCheck", "true");
  setJsonMapValue(map.get(), "TessivaneFunctionIndex", index);
  return map;
}

// ---- Slots ------------------------------------------------------------------

void releaseSlot(int32_t index);

// Releases a slot taken by this request or by an older session.
void freeSlot(int32_t index) {
  logNormalInt("Release session index: ", index);
  releaseSlot(index);
  ageAt(index) = kSessionAgeFree;
}

int32_t slotWithId(const char* id) {
  for (int32_t i = 0; i < kSessionSlotCount; ++i)
    if (sessionSlots[i].sessionId && std::strcmp(sessionSlots[i].sessionId, id) == 0) return i;
  return -1;
}

int32_t firstFreeSlot() {
  for (int32_t i = 0; i < kSessionSlotCount; ++i)
    if (!sessionSlots[i].sessionId) return i;
  return -1;
}

void logAndFree(const char* message, char*& field) {
  logNormal(message, field ? field : "");
  std::free(field);
  field = nullptr;
}

std::wstring slotFolder(int32_t index) {
  return std::wstring(dataFolder) + L"/Tempfile/Session_" + std::to_wstring(index);
}

// Copies of sessions opened into a full table carry their sequence number:
// a name that no earlier library loaded in this process ever had, so that
// loading it can only give a fresh instance of the adapter.
std::wstring openingCopyPrefix() { return std::wstring(dataFolder) + L"/Tempfile/Opening_"; }

std::wstring copyPathFor(int32_t index, const std::wstring& comName) {
  if (index == kOpeningIndex) return openingCopyPrefix() + std::to_wstring(openingAge) + L"_" + comName + L".so";
  return slotFolder(index) + L"/" + comName + L".so";
}

bool startsWith(const wchar_t* path, const std::wstring& prefix) {
  return std::wcsncmp(path, prefix.c_str(), prefix.size()) == 0;
}

std::string fileNameOf(const std::wstring& path) { return narrow(path.substr(path.rfind(L'/') + 1)); }

// The folder that holds the copies of the slot at `index`: its own, or for
// the opening slot the scratch folder. Each folder below the held data
// folder is opened through the one above it without following a link, so
// that every later step works in the folders opened here, whatever their
// names name by then. -1 when one cannot be opened, or while the data
// folder's way does not lead to the held folder.
Descriptor openCopyFolder(int32_t index) {
  const int data = dataFolderFor("Session copies");
  if (data < 0) return Descriptor();
  Descriptor scratch(platform::openOwnFolderAt(data, "Tempfile", false));
  if (scratch.get() < 0 || index == kOpeningIndex) return scratch;
  return Descriptor(platform::openOwnFolderAt(scratch.get(), "Session_" + std::to_string(index), false));
}

// The folder of the copy at `path`: a copy made while the table was full may
// still lie in the scratch folder.
Descriptor openFolderOfCopy(int32_t index, const wchar_t* path) {
  return openCopyFolder(startsWith(path, openingCopyPrefix()) ? kOpeningIndex : index);
}

// The session's own copy of the adapter; never the installed file.
bool isSlotCopy(int32_t index, const wchar_t* path) {
  return startsWith(path, slotFolder(index) + L"/") || startsWith(path, openingCopyPrefix());
}

void callAdapterRelease(const SessionSlot& slot) {
  if (!slot.callJsonMapMethod && !slot.callMethod) return;
  JsonMapPtr map = systemCallMap("Tessivane_Release", "-3", nullptr);
  if (!map) {
    LOG_ALLOCATION_FAILURE();
    return;
  }
  callAdapter(slot, map.get(), "Tessivane_Release");
}

void unloadAdapter(SessionSlot& slot) {
  if (!slot.module) {
    logWarning("FreeLibrary: ", "NULL");
    return;
  }
  const bool unloaded = dlclose(slot.module) == 0;
  if (!unloaded) {
    const char* reason = dlerror();
    logWarning("Free library error code: ", reason ? reason : "");
  }
  if (unloaded)
    logNormal("Release adapter state: ", "Success");
  else
    logWarning("Release adapter state: ", "Fail");
  slot.module = nullptr;
  if (slot.copyFile >= 0) ::close(slot.copyFile);
  slot.copyFile = -1;
}

void deleteSlotCopy(int32_t index, SessionSlot& slot) {
  if (slot.adapterPath[0] && isSlotCopy(index, slot.adapterPath)) {
    const Descriptor folder = openFolderOfCopy(index, slot.adapterPath);
    if (::unlinkat(folder.get(), fileNameOf(slot.adapterPath).c_str(), 0) == 0)
      logNormal("Delete adapter state: ", "Success");
    else
      logWarning("Delete adapter state: ", "Fail");
  }
  std::memset(slot.adapterPath, 0, sizeof slot.adapterPath);
}

void releaseSlot(int32_t index) {
  SessionSlot& slot = slotAt(index);
  if (!slot.sessionId) return;
  slot.browserMode = 0;
  std::free(slot.origin);
  slot.origin = nullptr;
  logAndFree("Release Session id: ", slot.sessionId);
  logAndFree("Release AdapterName: ", slot.comName);
  logAndFree("Release Adapter Version: ", slot.libVersion);
  logAndFree("Release Installer Version: ", slot.installerVersion);
  callAdapterRelease(slot);
  slot.callMethod = nullptr;
  slot.callJsonMapMethod = nullptr;
  slot.initTime = 0;
  unloadAdapter(slot);
  deleteSlotCopy(index, slot);
}

// ---- Opening a session ------------------------------------------------------

struct AdapterChoice {
  char libDir[kNameLength];
  char comName[kNameLength];
};

const AdapterRow* rowWithPathId(const char* pathId) {
  for (const AdapterRow& row : kPathTable)
    if (strcasecmp(row.pathId, pathId) == 0) return &row;
  return nullptr;
}

bool isInPathTable(const AdapterChoice& choice) {
  for (const AdapterRow& row : kPathTable) {
    const bool match = strcasecmp(row.libDir, choice.libDir) == 0 && strcasecmp(row.comName, choice.comName) == 0;
    logWarning("Path table compare: ", match ? "Success" : "Fail");
    logWarning("Lib: ", row.libDir);
    logWarning("Component: ", row.comName);
    if (match) return true;
  }
  return false;
}

// LibDir and ComName of the adapter the request may load. Both are cleared of
// separators and a lone "..", so the adapter always lies below the
// executable folder, whatever the request names.
bool chooseAdapter(const JsonMap* request, AdapterChoice& choice, JsonMap** reply) {
  char pathId[kLongNameLength];
  readValue(request, "PathID", pathId, sizeof pathId);
  readValue(request, "LibDir", choice.libDir, sizeof choice.libDir);
  readValue(request, "ComName", choice.comName, sizeof choice.comName);
  sanitizeName(choice.libDir, sizeof choice.libDir);
  sanitizeName(choice.comName, sizeof choice.comName);
  logNormal("Adapter folder: ", choice.libDir);
  logNormal("Adapter name: ", choice.comName);

  if (pathId[0]) {
    logNormal("Path id mode: ", "Active");
    if (const AdapterRow* row = rowWithPathId(pathId)) {
      copyString(choice.libDir, sizeof choice.libDir, row->libDir);
      copyString(choice.comName, sizeof choice.comName, row->comName);
    }
  } else {
    logNormal("Path id check location mode: ", "Active");
    if (!isInPathTable(choice)) {
      logNormal("Out of path table connection: ", "Reject");
      *reply = errorReply(*reply, kOutOfPathTable, __LINE__);
      return false;
    }
  }
  if (!choice.libDir[0] || !choice.comName[0]) {
    logNormal("No path information connection: ", "Reject");
    *reply = errorReply(*reply, kOutOfPathTable, __LINE__);
    return false;
  }
  return true;
}

// A free slot, or while none is free the opening slot, marked as the newest
// session of the page's origin; -1 when no memory can be had.
int32_t takeSlot(const char* sessionId, const char* origin) {
  int32_t index = firstFreeSlot();
  if (index < 0) {
    logWarning("Tessivane slot is full, release the oldest one", "");
    index = kOpeningIndex;
  }
  SessionSlot& slot = slotAt(index);
  slot.sessionId = duplicateString(sessionId);
  slot.origin = duplicateString(origin);
  if (!slot.sessionId || !slot.origin) {
    LOG_ALLOCATION_FAILURE();
    std::free(slot.sessionId);
    std::free(slot.origin);
    slot.sessionId = slot.origin = nullptr;
    return -1;
  }
  ageAt(index) = sessionSequence++;
  if (index != kOpeningIndex) logNormalInt("Session index: ", index);  // else once it has its slot
  slot.initTime = static_cast<int64_t>(std::time(nullptr));
  logNormalInt("Init time: ", static_cast<int32_t>(static_cast<uint32_t>(slot.initTime)));
  return index;
}

// The slot's copy of the installed adapter, written into the copy's folder
// and loaded through the descriptor of the file written.
struct AdapterCopy {
  Descriptor folder;
  Descriptor file;  // -1 when no copy was made
  void* module = nullptr;
  std::string error;  // why there is no copy or no module
};

std::string nameOfDescriptor(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The loader knows a library by the name it was opened under, and a library
// that cannot be unloaded (one with unique symbols) keeps its name after
// dlclose. The copy's descriptor is given a number whose name no loaded
// library has, so that loading it can only give a fresh instance of the file
// written. False when no descriptor is left.
bool takeUnusedName(Descriptor& file) {
  for (;;) {
    void* loaded = dlopen(nameOfDescriptor(file.get()).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!loaded) return true;
    dlclose(loaded);
    Descriptor next(::fcntl(file.get(), F_DUPFD_CLOEXEC, file.get() + 1));
    if (next.get() < 0) return false;
    file = std::move(next);
  }
}

// The loader is given the written file itself: no folder swapped on the way
// since the copy was made can change what it loads. A leftover copy of the
// slot's earlier session is replaced.
AdapterCopy copyAndLoad(int32_t index, const std::string& installed, const std::string& name) {
  AdapterCopy copy;
  copy.folder = openCopyFolder(index);
  if (copy.folder.get() >= 0) {
    ::unlinkat(copy.folder.get(), name.c_str(), 0);
    copy.file = Descriptor(platform::copyFileExclusiveAt(installed, copy.folder.get(), name));
  }
  if (copy.file.get() < 0) {
    copy.error = std::strerror(errno);
    return copy;
  }
  logNormal("Copy adapter state: ", "Success");
  if (!takeUnusedName(copy.file)) {
    copy.error = std::strerror(errno);
    return copy;
  }
  copy.module = dlopen(nameOfDescriptor(copy.file.get()).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!copy.module) {
    const char* reason = dlerror();
    copy.error = reason ? reason : "";
  }
  return copy;
}

void logAdapterFilesExist(const std::wstring& installed, const std::wstring& copy) {
  if (!logEnabled) return;
  if (isFileExist(installed.c_str()))
    logNormal("Origin adpater: ", "Exist");
  else
    logError("Origin adpater: ", "Not Exist");
  if (isFileExist(copy.c_str()))
    logNormal("Copied adpater: ", "Exist");
  else
    logError("Copied adpater: ", "Not Exist");
}

// Loads the slot's own copy of the installed adapter. The installed file is
// never loaded for a session: the loader hands out a file that is already
// loaded as the same instance, and with it the origin that unlocked it and
// the component it holds. A session that gets no copy of its own does not
// open.
bool loadAdapter(int32_t index, const AdapterChoice& choice, JsonMap** reply) {
  const std::wstring comName = platform::utf8ToWideReplacing(choice.comName);
  const std::wstring installed = std::wstring(executableFolder) + L"/" +
                                 platform::utf8ToWideReplacing(choice.libDir) + L"/" + comName + L".so";
  const std::wstring copyPath = copyPathFor(index, comName);
  logNormalWide("Original adapter: ", installed.c_str());
  logNormalWide("Copy adapter: ", copyPath.c_str());

  AdapterCopy copy;
  copy.error = "path too long";
  if (installed.size() < kBuiltPathLength && copyPath.size() < kBuiltPathLength)
    copy = copyAndLoad(index, narrow(installed), fileNameOf(copyPath));
  if (copy.module)
    logNormal("Copied adapter: ", "Active");
  else if (copy.file.get() >= 0)
    logWarning("Copied adapter: ", "Inactive");
  else
    logWarning("Copy adapter state: ", "Fail");
  if (!copy.module) {
    logAdapterFilesExist(installed, copyPath);
    logError("Adapter load error reason: ", copy.error.c_str());
    if (copy.file.get() >= 0) ::unlinkat(copy.folder.get(), fileNameOf(copyPath).c_str(), 0);
    freeSlot(index);
    *reply = errorReply(*reply, kLoadFailed, __LINE__);
    return false;
  }

  SessionSlot& slot = slotAt(index);
  copyWideString(slot.adapterPath, kSessionPathLength, copyPath.c_str());
  slot.module = copy.module;
  slot.copyFile = copy.file.release();
  slot.comName = duplicateString(choice.comName);
  if (!slot.comName) {
    freeSlot(index);
    return false;
  }
  slot.callMethod = reinterpret_cast<AdapterCallMethod>(dlsym(slot.module, "callMethod"));
  slot.callJsonMapMethod = reinterpret_cast<AdapterCallJsonMapMethod>(dlsym(slot.module, "callJsonMapMethod"));
  logNormal("Json string callMethod: ", slot.callMethod ? "Active" : "Inactive");
  logNormal("Json map callMethod: ", slot.callJsonMapMethod ? "Active" : "Inactive");
  if (!slot.callMethod && !slot.callJsonMapMethod) {
    logWarning("All callMethod load fail", "");
    freeSlot(index);
    *reply = errorReply(*reply, kNoEntryPoint, __LINE__);
    return false;
  }
  if (slot.callJsonMapMethod)
    logNormal("Json map init: ", "Active");
  else
    logNormal("Json string init: ", "Active");
  return true;
}

// Unlocks the adapter for the page's origin; a refusal answers the adapter's own code.
bool unlockAdapter(int32_t index, const char* origin, JsonMap** reply) {
  JsonMapPtr map = systemCallMap("Tessivane_Unlock", "-2", origin);
  if (!map) {
    LOG_ALLOCATION_FAILURE();
    freeSlot(index);
    return false;
  }
  const char* answer = callAdapter(slotAt(index), map.get(), "Tessivane_Unlock");
  const std::string result = answer ? answer : "";
  if (result == "0") {
    logNormal("Unlock: ", "Success");
    return true;
  }
  logWarning("Unlock result: ", result.c_str());
  *reply = textReply(*reply, result.c_str(), __LINE__);
  freeSlot(index);
  return false;
}

// Asks the adapter for its version; an adapter that answers one of its
// result codes instead is not usable, and the page gets that code.
bool readAdapterVersion(int32_t index, JsonMap** reply) {
  JsonMapPtr map = systemCallMap("Tessivane_GetVersion", "-1", nullptr);
  if (!map) {
    LOG_ALLOCATION_FAILURE();
    freeSlot(index);
    return false;
  }
  char version[kNameLength] = {};
  copyString(version, sizeof version, callAdapter(slotAt(index), map.get(), "Tessivane_GetVersion"));
  if (!version[0]) {
    logWarning("Init adapter: ", "Fail");
    freeSlot(index);
    return false;
  }
  slotAt(index).libVersion = duplicateString(version);
  if (!slotAt(index).libVersion) {
    freeSlot(index);
    return false;
  }
  const int32_t code = textToLong(version, false);
  if (!isConversionFailed() && code >= kCodeBase && code <= kCodeBase + 999) {
    logWarningInt("Parse component version error: ", code);
    freeSlot(index);
    *reply = errorReply(*reply, code, __LINE__);
    return false;
  }
  logNormal("Extract component version: ", "Success");
  return true;
}

bool isAtMost(const char* minimum, const char* actual) {
  const int32_t order = compareVersion(minimum, actual);
  return order == 0 || order == -1;
}

// The log labels and the refusal of one version check.
struct VersionCheck {
  const char* wantedLabel;
  const char* realLabel;
  const char* verdictLabel;
  int32_t tooOld;
};
constexpr VersionCheck kServerCheck{"Mini server version: ", "Real server version: ", "Verify server version: ",
                                    kServerTooOld};
constexpr VersionCheck kAdapterCheck{"Mini adapter version: ", "Real adapter version: ", "Verify adapter version: ",
                                     kAdapterTooOld};

// A version older than wanted frees the slot and turns the reply into the
// refusal; `line` is the caller's, so the log tells the two checks apart.
bool checkVersion(const VersionCheck& check, const char* wanted, const char* real, int32_t index, JsonMap** reply,
                  int line) {
  logWarning(check.wantedLabel, wanted);
  logWarning(check.realLabel, real);
  if (!isAtMost(wanted, real)) {
    logWarning(check.verdictLabel, "Fail");
    freeSlot(index);
    *reply = errorReply(*reply, check.tooOld, line);
    return false;
  }
  logNormal(check.verdictLabel, "Pass");
  return true;
}

bool checkVersions(int32_t index, const JsonMap* request, JsonMap** reply) {
  char minServer[kNameLength];
  char minLib[kNameLength];
  readValue(request, "minServerVersion", minServer, sizeof minServer);
  readValue(request, "minLibVersion", minLib, sizeof minLib);
  if (!minLib[0]) copyString(minLib, sizeof minLib, "0.0.0.0");
  const char* libVersion = slotAt(index).libVersion;
  setJsonMapValue(*reply, "ServerVersion", kServerVersion);
  setJsonMapValue(*reply, "LibVersion", libVersion);

  if (!checkVersion(kServerCheck, minServer, kServerVersion, index, reply, __LINE__)) return false;
  return checkVersion(kAdapterCheck, minLib, libVersion, index, reply, __LINE__);
}

// The version that the page's installer left in the product data folder.
void readInstallerVersion(int32_t index, const JsonMap* request, JsonMap* reply) {
  char installerName[kLongNameLength];
  readValue(request, "InstallerName", installerName, sizeof installerName);
  sanitizeName(installerName, sizeof installerName);
  if (!installerName[0]) return;
  logNormal("InstallerName: ", installerName);
  std::wstring path =
      std::wstring(dataFolder) + L"/" + platform::utf8ToWideReplacing(installerName) + L"Version.txt";
  if (path.size() >= kBuiltPathLength) path.resize(kBuiltPathLength - 1);
  WideText file(removeExeExtension(path.c_str()));
  if (!file) return;
  logNormalWide("InstallerVersionFile: ", file.get());
  const int data = dataFolderFor("Installer version");
  Text content(data < 0 ? nullptr : readTextFileAt(data, fileNameOf(file.get()).c_str()));
  char version[kNameLength] = {};
  copyString(version, sizeof version, content.get());
  logNormal("InstallerVersion: ", version);
  setJsonMapValue(reply, "InstallerVersion", version);
  slotAt(index).installerVersion = duplicateString(version);
}

// Moves the copy that the opening slot loaded into the slot's own folder,
// where the slot's next sessions expect it; the library stays loaded.
void moveCopyInto(int32_t index) {
  SessionSlot& slot = sessionSlots[index];
  if (!startsWith(slot.adapterPath, openingCopyPrefix()) || !slot.comName) return;
  const std::wstring target = slotFolder(index) + L"/" + platform::utf8ToWideReplacing(slot.comName) + L".so";
  if (target.size() >= kSessionPathLength) return;
  const Descriptor from = openCopyFolder(kOpeningIndex);
  const Descriptor to = openCopyFolder(index);
  if (::renameat(from.get(), fileNameOf(slot.adapterPath).c_str(), to.get(), fileNameOf(target).c_str()) == 0)
    copyWideString(slot.adapterPath, kSessionPathLength, target.c_str());
}

// The session opened while the table was full takes the oldest session's slot.
int32_t placeOpenedSession() {
  const int32_t oldest = findOldestSession();
  if (oldest < 0) {
    logWarning("Get the oldest SessionIndex fail", "");
    freeSlot(kOpeningIndex);
    return -1;
  }
  freeSlot(oldest);
  sessionSlots[oldest] = openingSlot;
  sessionAge[oldest] = openingAge;
  openingSlot = SessionSlot{};
  openingAge = kSessionAgeFree;
  moveCopyInto(oldest);
  logNormalInt("Session index: ", oldest);
  return oldest;
}

// ---- Start-up -----------------------------------------------------------------

// The data folder is held as the walk judged it (made when missing); its
// name is kept for the log and for the paths that the sessions name.
void takeFolders() {
  WideText data(getCopyPath(kProductName));
  std::memset(dataFolder, 0, sizeof dataFolder);
  copyWideString(dataFolder, kSessionPathLength, data.get());
  if (dataFolder[0]) holdDataFolder();
  WideText executable(getModulePath());
  setExecutableFolder(executable ? executable.get() : L"");
}

void writeVersionFile() {
  const int data = dataFolderFor("Write Tessivane version");
  const Descriptor file(data < 0 ? -1 : platform::openOwnFileAt(data, kVersionFileName, O_WRONLY | O_CREAT, 0644));
  const size_t length = std::strlen(kVersionFileText);
  if (file.get() < 0 || ::ftruncate(file.get(), 0) != 0 ||
      ::write(file.get(), kVersionFileText, length) != static_cast<ssize_t>(length))
    logWarning("Write Tessivane version: ", "Fail");
}

// The scratch folder starts empty, with one folder per slot for its copies.
void prepareScratchFolders() {
  const int data = dataFolderFor("Create session folder");
  if (data < 0) return;
  platform::removeTreeAt(data, "Tempfile");
  const Descriptor scratch(platform::openOwnFolderAt(data, "Tempfile", true));
  for (int32_t i = 0; i < kSessionSlotCount; ++i)
    if (::mkdirat(scratch.get(), ("Session_" + std::to_string(i)).c_str(), 0700) != 0)
      logWarning("Create session folder: ", narrow(slotFolder(i)).c_str());
}

// ---- Dispatch -----------------------------------------------------------------

JsonMap* setValue(const JsonMap* request, JsonMap* reply) {
  Text channel(getJsonMapValue(request, "channel"));
  Text domains(getJsonMapValue(request, "domain_list"));
  // The page's value and what the store gives back are the page's data.
  WipedText value(getJsonMapValue(request, "value"));
  if (!channel || !domains || !value) return errorReply(reply, kInvalidArgument, __LINE__);
  const int32_t timeout = readFlagNumber(request, "timeout");
  return errorReply(reply, setChannelValue(channel.get(), domains.get(), timeout, value.get()), __LINE__);
}

JsonMap* getValue(const JsonMap* request, const char* origin, JsonMap* reply) {
  Text channel(getJsonMapValue(request, "channel"));
  if (!channel) return errorReply(reply, kInvalidArgument, __LINE__);
  WipedText value(getChannelValue(channel.get(), origin));
  if (!value) return errorReply(reply, kUnavailable, __LINE__);
  return textReply(reply, value.get(), __LINE__);
}

JsonMap* echoSession(const SessionSlot& slot, JsonMap* reply) {
  logNormal("Browser mode: ", "Active");
  setJsonMapValue(reply, "ServerVersion", kServerVersion);
  setJsonMapValue(reply, "LibVersion", slot.libVersion);
  setJsonMapValue(reply, "InstallerVersion", slot.installerVersion);
  setJsonMapResult(reply, 0);
  return reply;
}

// Starts the window raiser when the page asks for it; true when it runs.
bool startRaiserIfAsked(const JsonMap* request) {
  const uint32_t serverPid = static_cast<uint32_t>(::getpid());
  if (getJsonMapBool(request, "topuidetect")) {
    logNormal("Set top component UI: ", "Enable");
    startTopUi(serverPid, false);
    return true;
  }
  if (getJsonMapBool(request, "topuialldetect")) {
    logNormal("Set top all system UI: ", "Enable");
    startTopUi(serverPid, true);
    return true;
  }
  return false;
}

void logAdapterResult(const char* result, bool hidden) {
  // The writer would drop the line: no masked copy of a large result is made.
  if (zkLog.level < 5) return;
  const char* heading = std::strchr(result, '\n') ? " Component result:\n" : " Component result: ";
  if (hidden)
    printLog(5, "%s%s", heading, std::string(std::strlen(result), '*').c_str());
  else
    printLog(5, "%s%s", heading, result);
}

JsonMap* callSessionAdapter(int32_t index, const JsonMap* request, const char* name, JsonMap* reply) {
  const SessionSlot& slot = sessionSlots[index];
  const bool raising = startRaiserIfAsked(request);
  if (!slot.callJsonMapMethod && !slot.callMethod) {
    freeSlot(index);
    if (raising) stopTopUi();
    return errorReply(reply, kNoEntryPoint, __LINE__);
  }
  const char* answer = callAdapter(slot, request, name);
  if (raising) stopTopUi();
  const char* result = answer ? answer : "";
  logAdapterResult(result, getJsonMapBool(request, "hide_result"));
  setJsonMapValue(reply, "result", result);
  return reply;
}

JsonMap* runWithoutSession(const JsonMap* request, const char* origin, const char* sessionId, const char* name,
                           JsonMap* reply) {
  if (isReleaseName(name)) {
    logNormal("No specific adapter to release", "");
    return reply;
  }
  const int32_t index = openSession(request, origin, sessionId, &reply);
  if (index < 0) return reply;
  if (isEchoName(name)) {
    sessionSlots[index].browserMode = readFlagNumber(request, "TessivaneMode") == 1 ? 1 : 0;
    setJsonMapResult(reply, 0);
    return reply;
  }
  return callSessionAdapter(index, request, name, reply);
}

JsonMap* runInSession(int32_t index, const JsonMap* request, const char* origin, const char* name, JsonMap* reply) {
  logNormal("Find the loaded adapter", "");
  // The names are distinct: the echo, which pages send most, is tried first.
  if (isEchoName(name)) return echoSession(sessionSlots[index], reply);
  if (isName(name, "TessivaneForceRelease")) {
    logNormal("Force release: ", "Active");
    freeSlot(index);
    return reply;
  }
  if (isName(name, "TessivaneClose") || isName(name, "TessivaneRelease")) {
    if (sessionSlots[index].browserMode)
      logNormal("[Browser mode] Skip release process", "");
    else
      freeSlot(index);
    return reply;
  }
  if (isName(name, "setTessivaneValue")) return setValue(request, reply);
  if (isName(name, "getTessivaneValue")) return getValue(request, origin, reply);
  return callSessionAdapter(index, request, name, reply);
}

}  // namespace

void initSessions() {
  setLog("TessivaneSession");
  for (SessionSlot& slot : sessionSlots) slot = SessionSlot{};
  for (uint64_t& age : sessionAge) age = kSessionAgeFree;
  takeFolders();
  if (!genRandom(aesProcessKey, sizeof aesProcessKey) || !genRandom(aesProcessIV, sizeof aesProcessIV))
    logError("Generate process key: ", "Fail");
  for (int32_t i = 0; i < kChannelValueSlotCount; ++i) clearValueSlot(i);
  // Without a data folder the paths below would name folders at the root.
  if (!dataFolder[0]) {
    logError("Extract copy path: ", "Fail");
    return;
  }
  writeVersionFile();
  prepareScratchFolders();
}

void setExecutableFolder(const wchar_t* folder) {
  std::memset(executableFolder, 0, sizeof executableFolder);
  copyWideString(executableFolder, kSessionPathLength, folder);
}

void sanitizeName(char* buffer, size_t size) {
  if (!buffer || size == 0) return;
  static const char kRemoved[] = "<>:\"/\\|?*;&$";
  size_t kept = 0;
  for (size_t i = 0; i < size && buffer[i]; ++i)
    if (!std::strchr(kRemoved, buffer[i])) buffer[kept++] = buffer[i];
  std::memset(buffer + kept, 0, size - kept);
  buffer[size - 1] = '\0';
  if (std::strcmp(buffer, "..") == 0) std::memset(buffer, 0, size);
}

int32_t findSession(const char* requestId, const char* origin) {
  if (!requestId || !origin) return -1;
  for (int32_t i = 0; i < kSessionSlotCount; ++i) {
    const SessionSlot& slot = sessionSlots[i];
    if (slot.sessionId && std::strcmp(slot.origin, origin) == 0 && std::strstr(requestId, slot.sessionId)) return i;
  }
  return -1;
}

char* createSessionId(JsonMap* reply) {
  logNormal("Generate new session id", "");
  char id[16];
  for (;;) {
    uint8_t bytes[kSessionIdLetters];
    if (!genRandom(bytes, sizeof bytes)) {
      logError("Generate new session id: ", "Fail");
      return nullptr;
    }
    char letters[kSessionIdLetters + 1] = {};
    for (size_t i = 0; i < sizeof bytes; ++i)
      letters[i] = kSessionIdAlphabet[static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(bytes[i]))) % 36];
    std::snprintf(id, sizeof id, "%s%s", letters, kSessionIdSuffix);
    const int32_t clash = slotWithId(id);
    if (clash < 0) break;
    logNormalInt("Session id collision index: ", clash);
  }
  setJsonMapValue(reply, "SessionID", id);
  return duplicateString(id);
}

int32_t openSession(const JsonMap* request, const char* origin, const char* sessionId, JsonMap** reply) {
  if (!request || !origin || !sessionId || !reply || !*reply) {
    LOG_NULL_PARAMETER("openSession");
    return -1;
  }
  char name[kLongNameLength];
  readValue(request, "FunctionName", name, sizeof name);
  if (isReleaseName(name)) return -1;
  if (!hasGeneratedIdForm(sessionId)) {
    logWarning("No session opens under the session id: ", sessionId);
    *reply = errorReply(*reply, kOutOfPathTable, __LINE__);
    return -1;
  }

  AdapterChoice choice;
  if (!chooseAdapter(request, choice, reply)) return -1;
  const int32_t index = takeSlot(sessionId, origin);
  if (index < 0) return -1;
  if (!loadAdapter(index, choice, reply) || !unlockAdapter(index, origin, reply) ||
      !readAdapterVersion(index, reply) || !checkVersions(index, request, reply))
    return -1;
  readInstallerVersion(index, request, *reply);
  return index == kOpeningIndex ? placeOpenedSession() : index;
}

void releaseSession(int32_t index) {
  if (index < 0 || index >= kSessionSlotCount) return;
  releaseSlot(index);
}

int32_t findOldestSession() {
  int32_t oldest = -1;
  for (int32_t i = 0; i < kSessionSlotCount; ++i)
    if (sessionAge[i] != kSessionAgeFree && (oldest < 0 || sessionAge[i] < sessionAge[oldest])) oldest = i;
  return oldest;
}

JsonMap* dispatchRequest(const JsonMap* request, const char* origin) {
  std::lock_guard<std::mutex> hold(sessionLock);
  if (!request) LOG_NULL_PARAMETER("JsonMap");
  if (!origin) LOG_NULL_PARAMETER("Origin");
  if (!request || !origin) return nullptr;
  JsonMap* reply = newJsonMap();
  if (!reply) return nullptr;
  displayJsonMap(request);

  char sessionId[kNameLength];
  readValue(request, "SessionId", sessionId, sizeof sessionId);
  int32_t index = -1;
  if (!sessionId[0]) {
    Text created(createSessionId(reply));
    if (!created) return reply;
    copyString(sessionId, sizeof sessionId, created.get());
  } else {
    index = findSession(sessionId, origin);
  }
  logNormal("Session id: ", sessionId);

  char name[kLongNameLength];
  readValue(request, "FunctionName", name, sizeof name);
  if (index < 0) return runWithoutSession(request, origin, sessionId, name, reply);
  return runInSession(index, request, origin, name, reply);
}
