#include "AboutBox.h"

#include "Log.h"
#include "TessivaneMonitor.h"
#include "TessivaneCheatCode.h"
#include "TrayIcon.h"
#include "Tool.h"
#include "platform/wide.h"

#include <dirent.h>
#include <gtk/gtk.h>
#include <iconv.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

const char kAboutCaption[] = "ULVQUIBTessivane Monitor";

namespace {

constexpr size_t kTextLimit = 511;  // the 512-character buffers of the box
constexpr wchar_t kDisplayNameSuffix[] = L"DisplayName.txt";
constexpr wchar_t kVersionSuffix[] = L"Version.txt";

// The box that is shown; touched on the UI thread only.
GtkWidget* aboutDialog = nullptr;

void replaceBounded(std::wstring& text, const std::wstring& find, const std::wstring& replacement) {
  for (size_t at = text.find(find); at != std::wstring::npos; at = text.find(find, at + replacement.size()))
    text.replace(at, find.size(), replacement);
  if (text.size() > kTextLimit) text.resize(kTextLimit);
}

void appendBounded(wchar_t* buffer, const std::wstring& text) {
  const size_t used = std::wcslen(buffer);
  const size_t room = kTextLimit - std::min(used, kTextLimit);
  const size_t count = std::min(room, text.size());
  std::wmemcpy(buffer + used, text.data(), count);
  buffer[used + count] = L'\0';
}

std::string narrowPath(const std::wstring& path) {
  std::string narrow;
  platform::wideToUtf8(path, narrow);
  return narrow;
}

// The file's whole text, at most 511 bytes of it; the read copy is wiped.
std::string readComponentFile(const std::wstring& path) {
  char buffer[512] = {};
  copyStringAndWipe(buffer, sizeof buffer, readTextFile(path.c_str()));
  return buffer;
}

bool endsWithDisplayName(const std::wstring& path) {
  const size_t suffix = std::wcslen(kDisplayNameSuffix);
  return path.size() >= suffix && path.compare(path.size() - suffix, suffix, kDisplayNameSuffix) == 0;
}

// The folder's entries in name order, as the listing of the folder gives
// them on the system the components' installers were written for.
std::vector<std::string> folderEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
  if (!listing) return names;
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A link is not followed: one that points back up would never end the descent.
bool isRealFolder(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

gboolean closeOnUiThread(gpointer) {
  if (aboutDialog) gtk_dialog_response(GTK_DIALOG(aboutDialog), GTK_RESPONSE_CLOSE);
  return G_SOURCE_REMOVE;
}

std::string utf8Of(const std::wstring& text) {
  std::string narrow;
  if (!platform::wideToUtf8(text, narrow)) narrow.clear();
  return narrow;
}

std::wstring aboutTextNow() {
  loadTexts();
  const std::wstring aboutTemplate =
      monitorText(debugMode ? MonitorText::DebugAboutTemplate : MonitorText::AboutTemplate);
  componentList[0] = L'\0';
  HeapWideText folder(getCopyPath("ULVQUIBTessivane"));
  if (folder) copyWideString(dataFolder, 512, folder.get());
  scanComponents(dataFolder);
  return aboutText(aboutTemplate.c_str(), componentList);
}

// The program's icon, resource 101, as the box's own.
GdkPixbuf* programIcon() {
  const std::vector<uint32_t> pixels = trayIconPixels(kIconStartUp);
  if (pixels.empty()) return nullptr;
  constexpr int kSize = 32;
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(pixels.data())), CAIRO_FORMAT_ARGB32, kSize, kSize,
      kSize * static_cast<int>(sizeof(uint32_t)));
  GdkPixbuf* icon = gdk_pixbuf_get_from_surface(surface, 0, 0, kSize, kSize);
  cairo_surface_destroy(surface);
  return icon;
}

void runAboutDialog(const std::wstring& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK, "%s",
                                             utf8Of(text).c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), kAboutCaption);
  if (GdkPixbuf* icon = programIcon()) {
    gtk_window_set_icon(GTK_WINDOW(dialog), icon);
    g_object_unref(icon);
  }
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  aboutDialog = dialog;
  gtk_window_present(GTK_WINDOW(dialog));
  gtk_dialog_run(GTK_DIALOG(dialog));
  aboutDialog = nullptr;
  gtk_widget_destroy(dialog);
}

gboolean runAboutDialogWhenIdle(gpointer text) {
  runAboutDialog(*static_cast<std::wstring*>(text));
  aboutClosed = true;
  return G_SOURCE_REMOVE;
}

void deleteText(gpointer text) { delete static_cast<std::wstring*>(text); }

}  // namespace

std::wstring codePage950ToWide(const char* text) {
  if (!text) return {};
  iconv_t converter = iconv_open("WCHAR_T", "CP950");
  if (converter == reinterpret_cast<iconv_t>(-1)) return platform::utf8ToWideReplacing(text);
  std::wstring wide;
  char* in = const_cast<char*>(text);
  size_t inLeft = std::strlen(text);
  while (inLeft > 0) {
    wchar_t chunk[128];
    char* out = reinterpret_cast<char*>(chunk);
    size_t outLeft = sizeof chunk;
    const size_t done = iconv(converter, &in, &inLeft, &out, &outLeft);
    wide.append(chunk, static_cast<size_t>(reinterpret_cast<wchar_t*>(out) - chunk));
    if (done == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte that starts no character, or a character cut by the file's end.
      wide.push_back(L'\uFFFD');
      ++in;
      --inLeft;
    }
  }
  iconv_close(converter);
  return wide;
}

std::wstring aboutText(const wchar_t* aboutTemplate, const wchar_t* components) {
  std::wstring text = aboutTemplate ? aboutTemplate : L"";
  if (text.size() > kTextLimit) text.resize(kTextLimit);
  replaceBounded(text, L"=TessivaneName=", L"ULVQUIBTessivane");
  replaceBounded(text, L"=ServerVersion=", L"1.0.23.0510");
  replaceBounded(text, L"=MonitorVersion=", L"1.0.20.0309");
  replaceBounded(text, L"=Publisher=", L"ULVQUIB");
  replaceBounded(text, L"=InstallerVersion=", components ? components : L"");
  return text;
}

void addComponentLine(const wchar_t* path) {
  if (!path) {
    LOG_NULL_PARAMETER("path");
    return;
  }
  std::wstring versionPath = path;
  replaceBounded(versionPath, kDisplayNameSuffix, kVersionSuffix);
  const std::wstring name = codePage950ToWide(readComponentFile(path).c_str());
  const std::wstring version = codePage950ToWide(readComponentFile(versionPath).c_str());
  std::wstring line = name + L" " + monitorText(MonitorText::Version) + version + L" \n";
  if (line.size() > kTextLimit) line.resize(kTextLimit);
  appendBounded(componentList, line);
}

void scanComponents(const wchar_t* folder) {
  if (!folder) {
    LOG_NULL_PARAMETER("dirn");
    return;
  }
  if (componentList[0]) return;
  const std::string narrowFolder = narrowPath(folder);
  for (const std::string& name : folderEntries(narrowFolder)) {
    std::wstring fullPath = std::wstring(folder) + L"/" + platform::utf8ToWideReplacing(name);
    // A path cut to the limit names something else; leave it alone.
    if (fullPath.size() > kTextLimit) continue;
    if (endsWithDisplayName(fullPath)) addComponentLine(fullPath.c_str());
    if (isRealFolder(narrowFolder + "/" + name)) scanComponents(fullPath.c_str());
  }
}

void showAbout() {
  bool expected = true;
  if (!aboutClosed.compare_exchange_strong(expected, false)) return;
  const std::wstring text = aboutTextNow();
  registerKeySequences();
  // The box's loop runs from an idle call of its own: whatever asked for the
  // box (a channel message, too) has returned by then, so its source keeps
  // being served while the box is shown.
  g_idle_add_full(G_PRIORITY_DEFAULT, runAboutDialogWhenIdle, new std::wstring(text), deleteText);
}

void closeAboutBox() { g_main_context_invoke(nullptr, closeOnUiThread, nullptr); }
