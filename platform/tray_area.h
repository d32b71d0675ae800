#pragma once
// The desktop's notification area: on X11 the tray host that embeds the icons
// (XEmbed) owns the selection _NET_SYSTEM_TRAY_S<screen> of its screen. The
// owner may be a hidden window beside the panel that holds the icons, so the
// host's windows are all top-level windows of the owner's X client.
namespace platform {

enum class TrayAreaSweep { NoDisplay, NoHost, Swept };

// Sends pointer-motion events on a grid of `step` pixels to every window below
// the tray host's windows on the default screen, as a pointer passing over the icons
// would, so that the host drops icons whose owner has gone. Opens a
// connection of its own, so any thread may call it.
TrayAreaSweep sweepTrayArea(int step);

}  // namespace platform
