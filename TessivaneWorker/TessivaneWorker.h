#pragma once
// TessivaneWorker: the worker program. One command per start, given as the
// whole command text:
//
//   -start -stop -restart -allstop -reset -monitorstart   control commands,
//                                       whole text, any case, serialised by
//                                       the per-user mutex "TessivaneWorker"
//   -watchdog                           stay resident as the monitor's watchdog
//   -importRootCACert                   trust the installation's two roots
//   -uninstalldetect <uninstaller> <x>  after a component's uninstaller: start
//                                       the service again, or uninstall it all
//   -delete <path>                      a file or folder and its empty parents
//   -KeyToByte <file>                   a key file as a byte array in Cert.h
//
// The last three are case-sensitive prefixes. Every run exits with 0, except
// an argument error of -uninstalldetect and a -start, -stop or -restart whose
// instruction the running monitor did not take (kWorkerArgumentError).
//
// The watchdog resets the system when the monitor ends, at most three times
// within a minute; -start and -restart let it reset again. -allstop ends the
// watchdog, the monitor, the server and every other worker of the user.
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kWorkerArgumentError = 61005;

// "TessivaneWorker-" and a generated id: the log prefix and the sender name
// of the MonitorStart message.
extern char instanceName[512];

int32_t WinMain(void* instance, void* previousInstance, char* commandLine, int32_t showCommand);

// The command text of a start: the arguments joined with single blanks.
std::string commandTextOf(int argc, char** argv);

// The text after the first blank, at most 511 characters; "" without a blank.
std::string argumentTextOf(const char* command);
// The uninstaller's arguments rebuilt from the blank-separated tokens: a token
// with ".exe" stands alone; one without begins an argument that runs up to
// and including the next token with ".exe" (or to the last token).
std::vector<std::string> uninstallArguments(const std::string& argumentText);

// Every file below `folder` (depth first) whose folder chain matches
// `pattern` as a directory search does: only sub-folders whose names match it
// are entered. False when a folder cannot be read or has no entry that
// matches (also "." and ".." count for "*").
bool collectFiles(const std::wstring& folder, const std::wstring& pattern, std::vector<std::wstring>& list);
// How many paths of the list name a component library: ".so" in the part
// below `folder`.
size_t countLibraries(const std::vector<std::wstring>& list, const std::wstring& folder);

// Removes the worker's executable about two seconds after the worker ended.
void deleteSelfLater();

// Imports one root certificate in PEM text into the trusted root store.
bool importRootCert(const char* pem);
// "byte RSAKey[] = { 0x.., ...};" (or ECKey) of the text's bytes; "" for none.
std::string byteArrayText(const std::string& fileName, const std::string& bytes);
// Appends the text to "Cert.h" in the current folder; false for NULL or when
// the file cannot be opened.
bool appendCertHeader(const char* text);
