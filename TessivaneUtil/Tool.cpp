#include "Tool.h"

#include "Log.h"
#include "platform/paths.h"
#include "platform/wide.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <sys/random.h>

namespace {

constexpr size_t kPathBufferLength = 261;

wchar_t* newPathBuffer() { return static_cast<wchar_t*>(std::calloc(kPathBufferLength, sizeof(wchar_t))); }

}  // namespace

// ---- Memory, string conversion and folders --------------------------------

void* allocZero(uint32_t n) {
  if (n == 0 || n >= 0x80000000u) return nullptr;
  void* block = std::calloc(n, 1);
  if (!block) LOG_ALLOCATION_FAILURE();
  return block;
}

char* duplicateString(const char* text) {
  if (!text) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  return static_cast<char*>(std::memcpy(copy, text, size));
}

wchar_t* duplicateWideString(const wchar_t* text) {
  if (!text) {
    LOG_NULL_PARAMETER("input");
    return nullptr;
  }
  const size_t size = (std::wcslen(text) + 1) * sizeof(wchar_t);
  wchar_t* copy = static_cast<wchar_t*>(std::malloc(size));
  if (!copy) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  return static_cast<wchar_t*>(std::memcpy(copy, text, size));
}

char* bstrToString(const _bstr_t& text) {
  BSTR wide = text.GetBSTR();
  const unsigned int length = SysStringLen(wide);
  if (length == 0) return nullptr;
  std::string narrow;
  if (!platform::wideToUtf8(std::wstring_view(wide, length), narrow) || narrow.empty()) return nullptr;
  char* result = static_cast<char*>(std::malloc(narrow.size() + 1));
  if (!result) return nullptr;
  return static_cast<char*>(std::memcpy(result, narrow.c_str(), narrow.size() + 1));
}

_bstr_t stringToBstr(const char* text) {
  if (!text) return _bstr_t();
  const std::wstring wide = platform::utf8ToWideReplacing(text);
  return _bstr_t(wide.c_str());
}

wchar_t* getUserTempPath() {
  wchar_t* buffer = newPathBuffer();
  if (!buffer) {
    LOG_ALLOCATION_FAILURE();
    return nullptr;
  }
  const std::wstring folder = platform::utf8ToWideReplacing(platform::tempDir());
  if (folder.size() >= kPathBufferLength) {
    std::printf("[ERROR] %s extract user temp folder fail at line %d in %s\n", "getUserTempPath", __LINE__,
                __FILE__);
    return buffer;
  }
  std::wmemcpy(buffer, folder.c_str(), folder.size() + 1);
  return buffer;
}

wchar_t* getModulePath() {
  const std::string folder = platform::executableDir();
  if (folder.empty()) return nullptr;
  const std::wstring wide = platform::utf8ToWideReplacing(folder);
  if (wide.size() >= kPathBufferLength) return nullptr;
  wchar_t* buffer = newPathBuffer();
  if (!buffer) return nullptr;
  std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
  return buffer;
}

bool isFileExist(const wchar_t* path) {
  if (!path) {
    LOG_NULL_PARAMETER("inputFileName");
    return false;
  }
  std::string narrow;
  if (!platform::wideToUtf8(path, narrow)) return false;
  return platform::pathExists(narrow);
}

// ---- Text, numbers and encodings ------------------------------------------

bool startsWith(const char* prefix, const char* text) {
  if (!prefix) return true;
  if (!text) {
    LOG_NULL_PARAMETER("inputMainString");
    return false;
  }
  return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}



// ---- Processes, paths and files -------------------------------------------

bool genRandom(void* buffer, uint32_t length) {
  if (!buffer) return false;
  auto* out = static_cast<unsigned char*>(buffer);
  for (uint32_t done = 0; done < length;) {
    const ssize_t n = getrandom(out + done, length - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<uint32_t>(n);
  }
  return true;
}



// ---- End of Tool -----------------------------------------------------------
