#include "TrayIcon.h"

#include "Log.h"
#include "platform/channel.h"
#include "platform/wide.h"

#include <cairo.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libnotify/notify.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <memory>
#include <utility>

namespace {

constexpr int kIconSize = 32;
constexpr size_t kBalloonLength = 255;
constexpr const char* kBalloonSummary = "ULVQUIBTessivane";
constexpr const char* kApplicationName = "ULVQUIBTessivaneMonitor";

// The tray record of the UI thread: the icon and the picture it shows, so that
// a returning tray host gets the current one.
struct TrayRecord {
  GtkStatusIcon* icon = nullptr;
  int32_t picture = kIconStartUp;
  bool wasEmbedded = false;
};
TrayRecord tray;
std::thread::id uiThread;

// ---- Running work on the UI thread

using UiWork = std::function<void()>;

gboolean runUiWork(gpointer data) {
  (*static_cast<UiWork*>(data))();
  return G_SOURCE_REMOVE;
}

void deleteUiWork(gpointer data) { delete static_cast<UiWork*>(data); }

// Queued behind the work asked for before, so icon changes and balloons keep
// their order.
void onUiThread(UiWork work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, runUiWork, new UiWork(std::move(work)), deleteUiWork);
}

// ---- Pictures

struct Colour {
  double r, g, b;
};

Colour colourOf(int32_t icon) {
  switch (icon) {
    case kIconRunning: return {0.18, 0.62, 0.27};  // green: the server runs
    case kIconStopped: return {0.78, 0.16, 0.16};  // red: the server has stopped
    default: return {0.18, 0.42, 0.87};            // blue: starting
  }
}

// A round badge with a keyhole; only the colour and the mark at the bottom
// right tell the states apart, so the shape stays the same.
void drawIcon(cairo_t* cr, int32_t icon) {
  const Colour c = colourOf(icon);
  cairo_set_operator(cr, CAIRO_OPERATOR_CLEAR);
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_arc(cr, 16, 16, 15, 0, 2 * M_PI);
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, c.r * 0.6, c.g * 0.6, c.b * 0.6);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  // The keyhole.
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_arc(cr, 16, 12, 5, 0, 2 * M_PI);
  cairo_fill(cr);
  cairo_move_to(cr, 13, 14);
  cairo_line_to(cr, 19, 14);
  cairo_line_to(cr, 20.5, 25);
  cairo_line_to(cr, 11.5, 25);
  cairo_close_path(cr);
  cairo_fill(cr);
  if (icon == kIconRunning) {  // a play mark
    cairo_move_to(cr, 22, 20);
    cairo_line_to(cr, 31, 25.5);
    cairo_line_to(cr, 22, 31);
    cairo_close_path(cr);
  } else if (icon == kIconStopped) {  // a stop mark
    cairo_rectangle(cr, 22, 21, 9, 9);
  } else {
    return;
  }
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, c.r * 0.6, c.g * 0.6, c.b * 0.6);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

struct SurfaceDeleter {
  void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;

Surface drawnSurface(int32_t icon) {
  Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kIconSize, kIconSize));
  cairo_t* cr = cairo_create(surface.get());
  drawIcon(cr, icon);
  cairo_destroy(cr);
  cairo_surface_flush(surface.get());
  return surface;
}

GdkPixbuf* iconPixbuf(int32_t icon) {
  Surface surface = drawnSurface(icon);
  return gdk_pixbuf_get_from_surface(surface.get(), 0, 0, kIconSize, kIconSize);
}

void showPicture(int32_t icon) {
  tray.picture = icon;
  if (!tray.icon) return;
  GdkPixbuf* pixbuf = iconPixbuf(icon);
  gtk_status_icon_set_from_pixbuf(tray.icon, pixbuf);
  g_object_unref(pixbuf);
}

// ---- The icon's signals

void sendTrayCallback(int64_t mouseMessage) {
  platform::WindowMessage message;
  message.kind = platform::MessageKind::User;
  message.wParam = 0;
  message.lParam = mouseMessage;
  monitorWndProc(message);
}

gboolean onButtonPress(GtkStatusIcon*, GdkEventButton* event, gpointer) {
  if (event->type == GDK_2BUTTON_PRESS && event->button == 1) sendTrayCallback(WM_LBUTTONDBLCLK);
  return FALSE;
}

void onPopupMenu(GtkStatusIcon*, guint, guint, gpointer) { sendTrayCallback(WM_RBUTTONDOWN); }

// A tray host that comes back embeds the icon again by itself; it is given
// the picture that was current, as the shell's "TaskbarCreated" asks.
void onEmbeddedChanged(GObject*, GParamSpec*, gpointer) {
  if (!tray.icon || !gtk_status_icon_is_embedded(tray.icon)) return;
  if (tray.wasEmbedded) {
    logNormal("Tray host: ", "icon embedded again");
    showPicture(tray.picture);
  }
  tray.wasEmbedded = true;
}

// ---- Menu

void onMenuItem(GtkMenuItem*, gpointer command) {
  platform::WindowMessage message;
  message.kind = platform::MessageKind::Command;
  message.wParam = static_cast<uint64_t>(GPOINTER_TO_INT(command));
  monitorWndProc(message);
}

std::string utf8Text(TextId which) {
  std::string text;
  platform::wideToUtf8(interfaceText(which), text);
  return text;
}

GtkWidget* buildMenu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = gtk_menu_new();
  for (const MenuEntry& entry : entries) {
    GtkWidget* item = nullptr;
    if (entry.kind == MenuEntry::Separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.kind == MenuEntry::Submenu) {
      item = gtk_menu_item_new_with_label(utf8Text(entry.text).c_str());
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), buildMenu(entry.submenu));
    } else {
      const std::string label = utf8Text(entry.text);
      item = entry.checked ? gtk_check_menu_item_new_with_label(label.c_str())
                           : gtk_menu_item_new_with_label(label.c_str());
      // Set before the handler: setting the mark activates the item.
      if (entry.checked) gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), TRUE);
      g_signal_connect(item, "activate", G_CALLBACK(onMenuItem), GINT_TO_POINTER(entry.command));
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  return menu;
}

gboolean destroyMenu(gpointer menu) {
  gtk_widget_destroy(GTK_WIDGET(menu));
  return G_SOURCE_REMOVE;
}

// The chosen entry is activated after the menu closes; the menu goes after that.
void onMenuDone(GtkMenuShell* menu, gpointer) { g_idle_add(destroyMenu, menu); }

// ---- Channel and loop

gboolean onChannelReady(gint, GIOCondition, gpointer receiver) {
  return static_cast<platform::ChannelReceiver*>(receiver)->dispatchPending() ? G_SOURCE_CONTINUE
                                                                              : G_SOURCE_REMOVE;
}

gboolean quitLoop(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

std::string cutBalloonText(const std::wstring& text) {
  std::string narrow;
  platform::wideToUtf8(text.substr(0, kBalloonLength), narrow);
  return narrow;
}

// Balloons are shown by a thread of their own: showing one is a call to the
// notification server that waits for its answer (up to 25 s when the server
// hangs), which must hold up neither the main loop nor the caller. The thread
// never touches GTK; libnotify's own signals are served in its own context.
class BalloonThread {
 public:
  void show(std::string body) {
    std::lock_guard<std::mutex> guard(lock_);
    // A server that hangs lets balloons pile up: the oldest go first.
    if (queue_.size() >= kMaxWaitingBalloons) queue_.pop_front();
    queue_.push_back(std::move(body));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  // libnotify is set up once, and not by two threads at once: a notice of a
  // monitor that ends may come while a balloon is on its way.
  bool notificationsReady() {
    std::lock_guard<std::mutex> guard(setUpLock_);
    return notify_is_initted() || notify_init(kApplicationName);
  }

 private:
  static constexpr size_t kMaxWaitingBalloons = 16;

  void run() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    for (;;) {
      std::string body;
      {
        std::unique_lock<std::mutex> guard(lock_);
        wake_.wait(guard, [this] { return !queue_.empty(); });
        body = std::move(queue_.front());
        queue_.pop_front();
      }
      showNow(body);
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
  }

  void showNow(const std::string& body) {
    if (!notificationsReady()) return;
    if (!balloon_)
      balloon_ = notify_notification_new(kBalloonSummary, body.c_str(), nullptr);
    else
      notify_notification_update(balloon_, kBalloonSummary, body.c_str(), nullptr);
    GError* error = nullptr;
    if (!notify_notification_show(balloon_, &error)) {
      logWarning("Show balloon: ", error ? error->message : "fail");
      g_clear_error(&error);
    }
  }

  std::mutex lock_;
  std::mutex setUpLock_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool started_ = false;
  NotifyNotification* balloon_ = nullptr;  // the balloon thread's alone
};

// Never destroyed: its thread may be waiting on the server when the process ends.
BalloonThread& balloons = *new BalloonThread;

}  // namespace

void trayShowNotice(const std::string& text) {
  if (!balloons.notificationsReady()) {
    logWarning("Show notice: ", "no notification server");
    return;
  }
  std::unique_ptr<NotifyNotification, decltype(&g_object_unref)> notice(
      notify_notification_new(kBalloonSummary, text.c_str(), nullptr), &g_object_unref);
  GError* error = nullptr;
  if (!notify_notification_show(notice.get(), &error)) {
    logWarning("Show notice: ", error ? error->message : "fail");
    g_clear_error(&error);
  }
}

bool trayOpenDisplay(std::string& why) {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) {
    why = "DISPLAY is not set";
    return false;
  }
  uiThread = std::this_thread::get_id();
  g_set_prgname(kApplicationName);
  if (!gtk_init_check(nullptr, nullptr)) {
    why = std::string("cannot open the display ") + display;
    return false;
  }
  return true;
}

bool trayAddIcon(int32_t icon, const char* tip) {
  tray.picture = icon;
  GdkPixbuf* pixbuf = iconPixbuf(icon);
  tray.icon = gtk_status_icon_new_from_pixbuf(pixbuf);
  g_object_unref(pixbuf);
  if (!tray.icon) return false;
  // The icon's window class is the program name set before GTK started;
  // gtk_status_icon_set_name would take the icon's window down and show it
  // again while its first map is on the way, which GDK answers with a
  // critical about a thaw without a freeze.
  gtk_status_icon_set_title(tray.icon, tip);
  gtk_status_icon_set_tooltip_text(tray.icon, tip);
  g_signal_connect(tray.icon, "button-press-event", G_CALLBACK(onButtonPress), nullptr);
  g_signal_connect(tray.icon, "popup-menu", G_CALLBACK(onPopupMenu), nullptr);
  g_signal_connect(tray.icon, "notify::embedded", G_CALLBACK(onEmbeddedChanged), nullptr);
  gtk_status_icon_set_visible(tray.icon, TRUE);
  return true;
}

void trayChangeIcon(int32_t icon) {
  onUiThread([icon] { showPicture(icon); });
}

void trayShowBalloon(const std::wstring& text) { balloons.show(cutBalloonText(text)); }

void trayDeleteIcon() {
  auto remove = [] {
    if (!tray.icon) return;
    gtk_status_icon_set_visible(tray.icon, FALSE);
    g_object_unref(tray.icon);
    tray.icon = nullptr;
    tray.wasEmbedded = false;
  };
  // Also after the loop has ended, when nothing queued would run any more.
  if (std::this_thread::get_id() == uiThread)
    remove();
  else
    onUiThread(remove);
}

void trayPopupMenu(const std::vector<MenuEntry>& entries) {
  GtkWidget* menu = buildMenu(entries);
  gtk_widget_show_all(menu);
  g_signal_connect(menu, "deactivate", G_CALLBACK(onMenuDone), nullptr);
  // At the pointer, for the right button, as a tray menu opens.
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, nullptr, nullptr, 3, gtk_get_current_event_time());
}

void trayAttachChannel(platform::ChannelReceiver& receiver) {
  g_unix_fd_add(receiver.eventFd(), G_IO_IN, onChannelReady, &receiver);
  // Work that was waiting before the loop watched the descriptor.
  receiver.dispatchPending();
}

void trayQuitOnSignals(void (*quit)()) {
  const auto onSignal = [](gpointer action) -> gboolean {
    reinterpret_cast<void (*)()>(action)();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, onSignal, reinterpret_cast<gpointer>(quit));
  g_unix_signal_add(SIGINT, onSignal, reinterpret_cast<gpointer>(quit));
}

void trayQuitOnDisplayLoss(void (*quit)()) {
  static void (*onLoss)() = nullptr;
  onLoss = quit;
  // In place of GDK's handler, which ends the process without a word to the
  // server or the watchdog. Xlib ends the process when a handler returns.
  XSetIOErrorHandler([](Display*) -> int {
    if (onLoss) onLoss();
    _exit(0);
  });
}

void trayRunLoop() { gtk_main(); }

void trayQuitLoop() { g_idle_add(quitLoop, nullptr); }

std::vector<uint32_t> trayIconPixels(int32_t icon) {
  if (icon != kIconStartUp && icon != kIconRunning && icon != kIconStopped) return {};
  Surface surface = drawnSurface(icon);
  std::vector<uint32_t> pixels(kIconSize * kIconSize);
  const unsigned char* data = cairo_image_surface_get_data(surface.get());
  const int stride = cairo_image_surface_get_stride(surface.get());
  for (int y = 0; y < kIconSize; ++y)
    std::memcpy(&pixels[static_cast<size_t>(y) * kIconSize], data + y * stride, kIconSize * sizeof(uint32_t));
  return pixels;
}
