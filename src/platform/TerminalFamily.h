#pragma once
// Which kind of terminal emulator a window belongs to, told by its program's
// name: the WM_CLASS parts under X11, or the application id that Wayland
// compositors report. Terminals do not take Ctrl+V as a paste (it is a
// control character for the program inside), and they differ in what they
// take instead.

#include <QString>

namespace parlen {

enum class TerminalFamily {
    none,  // not a terminal
    // xterm, uxterm, rxvt, urxvt, st, Eterm…: no Ctrl+Shift+V by default;
    // Shift+Insert pastes the primary selection.
    xterm,
    // VTE-based (GNOME Terminal, Tilix, sakura, Terminator, xfce4-terminal…),
    // Konsole, kitty, alacritty, foot, WezTerm…: Ctrl+Shift+V pastes the clipboard.
    clipboardPaste,
};

// `name` is either WM_CLASS part or an application id ("org.gnome.Terminal",
// "kitty"); `otherName` the other WM_CLASS part, when there is one. Case
// does not matter.
TerminalFamily terminalFamily(const QString& name, const QString& otherName = {});

// A remote-desktop viewer (VNC, RDP, SPICE…), told by its program's name as
// above: it passes the clipboard on to a desktop elsewhere, where a window
// pastes at a moment this program cannot see.
bool isRemoteDesktopViewer(const QString& name, const QString& otherName = {});

} // namespace parlen
