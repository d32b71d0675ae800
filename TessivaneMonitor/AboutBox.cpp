#include "AboutBox.h"

#include "Log.h"
#include "TessivaneMonitor.h"
#include "TessivaneCheatCode.h"
#include "TrayIcon.h"
#include "Tool.h"
#include "platform/codepage.h"
#include "platform/wide.h"

#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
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

// The box that is shown, and a close that came while the box was asked for
// but not shown yet; both touched on the UI thread only.
GtkWidget* aboutDialog = nullptr;
bool closedBeforeShown = false;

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

// The installers write their files in code page 950 (Big5).
std::wstring fromCodePage950(const std::string& text) {
  std::wstring wide;
  platform::codePageToWide(platform::kCodePageBig5, text, wide);
  return wide;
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
  if (aboutDialog)
    gtk_dialog_response(GTK_DIALOG(aboutDialog), GTK_RESPONSE_CLOSE);
  else if (!monitorState.aboutClosed)
    closedBeforeShown = true;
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
      interfaceText(monitorState.debugMode ? Text_DebugAboutTemplate : Text_AboutTemplate);
  monitorState.componentList[0] = L'\0';
  HeapWideText folder(getCopyPath("ULVQUIBTessivane"));
  if (folder) copyWideString(monitorState.dataFolder, 512, folder.get());
  scanComponents(monitorState.dataFolder);
  return aboutText(aboutTemplate.c_str(), monitorState.componentList);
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
  // Its text may tell of the debug mode that was just left or entered.
  if (!closedBeforeShown) runAboutDialog(*static_cast<std::wstring*>(text));
  closedBeforeShown = false;
  monitorState.aboutClosed = true;
  return G_SOURCE_REMOVE;
}

void deleteText(gpointer text) { delete static_cast<std::wstring*>(text); }

}  // namespace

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
  const std::wstring name = fromCodePage950(readComponentFile(path));
  const std::wstring version = fromCodePage950(readComponentFile(versionPath));
  std::wstring line = name + L" " + interfaceText(Text_Version) + version + L" \n";
  if (line.size() > kTextLimit) line.resize(kTextLimit);
  appendBounded(monitorState.componentList, line);
}

void scanComponents(const wchar_t* folder) {
  if (!folder) {
    LOG_NULL_PARAMETER("dirn");
    return;
  }
  if (monitorState.componentList[0]) return;
  const std::string narrowFolder = narrowPath(folder);
  for (const std::string& name : folderEntries(narrowFolder)) {
    std::wstring fullPath = std::wstring(folder) + L"/" + platform::utf8ToWideReplacing(name);
    // A path cut to the limit names something else; leave it alone.
    if (fullPath.size() > kTextLimit) continue;
    if (isDisplayNameFile(narrowPath(fullPath).c_str())) addComponentLine(fullPath.c_str());
    if (isRealFolder(narrowFolder + "/" + name)) scanComponents(fullPath.c_str());
  }
}

void showAbout() {
  bool expected = true;
  if (!monitorState.aboutClosed.compare_exchange_strong(expected, false)) return;
  const std::wstring text = aboutTextNow();
  registerKeySequences();
  // The box's loop runs from an idle call of its own: whatever asked for the
  // box (a channel message, too) has returned by then, so its source keeps
  // being served while the box is shown.
  g_idle_add_full(G_PRIORITY_DEFAULT, runAboutDialogWhenIdle, new std::wstring(text), deleteText);
}

void closeAboutBox() { g_main_context_invoke(nullptr, closeOnUiThread, nullptr); }
