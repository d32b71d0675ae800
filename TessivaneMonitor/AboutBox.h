#pragma once
// AboutBox: the monitor's About box, a message box with the installed
// components and, in debug mode, the versions of the server and the monitor.
// One box at a time; debug-mode changes close it.
//
// The text is built without a display: the template's placeholders are
// replaced, and the component list comes from the "…DisplayName.txt" and
// "…Version.txt" files that the components' installers leave below the
// product data folder, written in code page 950.
#include <string>

// The box's caption; the box is also found by it.
extern const char kAboutCaption[];

// Builds the box's text and shows the box from the UI loop; a request while
// a box is shown (or about to be) does nothing. UI thread; the box runs its
// own loop there until it is closed.
void showAbout();

// Closes the box that is shown, if any; callable from any thread.
void closeAboutBox();

// Adds the lines of the components found below the folder to the component
// list; stops descending once the list holds a line.
void scanComponents(const wchar_t* folder);
// Adds the line of one component, given its DisplayName file.
void addComponentLine(const wchar_t* path);

// The template with "=TessivaneName=", "=ServerVersion=", "=MonitorVersion="
// and "=Publisher=" replaced, then "=InstallerVersion=" by the component
// list; at most 511 characters after each step.
std::wstring aboutText(const wchar_t* aboutTemplate, const wchar_t* components);
