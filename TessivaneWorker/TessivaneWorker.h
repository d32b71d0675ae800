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
// The last three are case-sensitive prefixes. Every failure is said in one
// line on standard error (and in the log), and the run ends with:
//   0                     the command was carried out
//   kWorkerCommandFailed  it failed: a -start or -restart whose monitor ended
//                         at once, a root that did not go into every store, a
//                         -delete whose path stayed, a -KeyToByte that wrote
//                         nothing, an uninstaller that could not be started
//   kWorkerArgumentError  no command, an unknown one or one with words after
//                         it; a wrong argument count of -uninstalldetect, a
//                         -delete or -KeyToByte without its path; a path
//                         argument longer than its buffer (refused whole,
//                         never cut: a cut path names another file); a control
//                         command that did not run because the worker mutex
//                         stayed taken, or a -start, -stop or -restart whose
//                         instruction the running monitor did not take.
//
// The watchdog resets the system when the monitor ends, at most three times
// within a minute; -start and -restart let it reset again. -allstop ends the
// watchdog, the monitor, the server and every other worker of the user.
#include <cstdint>
#include <string>
#include <vector>

constexpr int32_t kWorkerArgumentError = 61005;
constexpr int32_t kWorkerCommandFailed = 1;

// "TessivaneWorker-" and a generated id: the log prefix and the sender name
// of the MonitorStart message.
extern char instanceName[512];

// `arguments` are the command's own arguments as the system gave them (the
// words after the command): -uninstalldetect takes its two from there, so an
// uninstaller's path arrives whole whatever it holds.
int32_t WinMain(void* instance, void* previousInstance, char* commandLine, int32_t showCommand,
                const std::vector<std::string>& arguments);

// The command text of a start: the arguments joined with single blanks.
std::string commandTextOf(int argc, char** argv);

// The most bytes of a path argument: the argument text's buffer of 512 bytes
// less its NUL.
constexpr size_t kArgumentTextLimit = 511;
// The text after the first blank, whole; "" without a blank. Its users
// refuse it when it is longer than kArgumentTextLimit.
std::string argumentTextOf(const char* command);

// Every file below `folder` (depth first) whose folder chain matches
// `pattern` as a directory search does: only sub-folders whose names match it
// are entered. False when a folder cannot be read or has no entry that
// matches (also "." and ".." count for "*").
bool collectFiles(const std::wstring& folder, const std::wstring& pattern, std::vector<std::wstring>& list);
// Whether a file name is a shared library's: it ends in ".so", or in ".so."
// and a version (numbers between dots), as a name ending in ".dll" is one on
// Windows. "install.something" or "notes.so.txt" are none.
bool isLibraryName(const std::wstring& name);
// The libraries of a listing of `folder` (files with a library's name): all
// of them, and those at its top level. An installation keeps the
// components' libraries in its sub-folders (ULV/, com/), so more in all than
// at the top means a component is still installed.
struct LibraryCount {
  size_t total = 0;
  size_t top = 0;
};
LibraryCount countLibraries(const std::vector<std::wstring>& list, const std::wstring& folder);

// Removes the worker's executable about two seconds after the worker ended.
void deleteSelfLater();

// Imports one root certificate in PEM text into the trusted root store;
// false unless it went into every database. `report`, when given, says where
// it went and where not, and why ("not trusted in /h/.pki/nssdb: certutil
// was not found …; trusted in /usr/local/share/ca-certificates").
bool importRootCert(const char* pem, std::string* report = nullptr);
// The DER bytes of the first certificate of a PEM text; "" when there is none
// (`failure`, when given, then holds GnuTLS's code).
std::string derOfPem(const char* pem, int* failure = nullptr);
// Takes the product's roots of earlier imports that are not `current` (DER)
// out of the trusted root store; false, logged, when that failed. With no
// database to open there is nothing to take out: true, and the import says
// where its roots did not go.
bool removeEarlierRoots(const std::vector<std::string>& current);
// "byte RSAKey[] = { 0x.., ...};" (or ECKey) of the text's bytes; "" for none.
std::string byteArrayText(const std::string& fileName, const std::string& bytes);
// The most bytes -KeyToByte reads of a key file: far more than any key or
// certificate, and a device or endless file is not read past it.
constexpr size_t kKeyFileLimit = 1 << 20;
// Appends the text to "Cert.h" in the current folder, made 0600 when
// missing; false for NULL, and when "Cert.h" is a link, a FIFO or anything
// but a regular file of the user that no one else can write (`why`, when
// given, then says so).
bool appendCertHeader(const char* text, std::string* why = nullptr);
