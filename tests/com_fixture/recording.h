#pragma once
// The recording component: it serves CLSID_ULVZKQUIBCryptQVX for the adapter's
// tests, records every member call (slot and arguments) and answers with the
// scripted output and HRESULT. A test loads the same library file as the
// adapter's COM layer does, which gives it the same instance, and reaches the
// records through recordingState().
#include "ULVZKQUIBCryptQVX/ULVZKQUIBCryptQVX.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct RecordedArgument {
  bool text;           // a BSTR argument, else a number
  bool null;           // a NULL BSTR
  std::wstring value;  // the BSTR's characters
  int32_t number;
  BSTR pointer;        // where the BSTR lay, to check its wiping after the call
  uint32_t byteLength;
};

struct RecordedCall {
  int slot;
  std::vector<RecordedArgument> arguments;
};

struct ListItem {
  VARTYPE vt;  // VT_BSTR, VT_I4, VT_INT, VT_BOOL or VT_EMPTY
  std::wstring text;
  int32_t number;
};

struct Script {
  HRESULT hr = S_OK;
  bool nullText = false;
  std::wstring text = L"text out";
  int32_t number = 7;
  VARTYPE listType = VT_ARRAY | VT_VARIANT;  // or a plain VT_BOOL / VT_I4
  std::vector<ListItem> list;
  int32_t listNumber = 0;
  // Run inside every member call before it answers, on the caller's thread:
  // what a real component does while the call lasts (a dialog, a slow card).
  std::function<void()> duringCall;
};

struct RecordingState {
  std::vector<RecordedCall> calls;
  Script script;
  int objectsMade = 0;
  int objectsAlive = 0;
};

#define RECORDING_STATE_NAME "recordingState"
typedef RecordingState* (*RecordingStateFunction)();
