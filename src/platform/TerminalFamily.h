#pragma once
// Which kind of terminal emulator a window belongs to, told by its program's
// name: the WM_CLASS parts under X11, or the application id that Wayland
// compositors report. Terminals do not take Ctrl+V as a paste (it is a
// control character for the program inside), and they differ in what they
// take instead. The programs other than terminals whose paste is not Ctrl+V,
// and the remote-desktop viewers, whose keys go to a program this one cannot
// name, are told the same way.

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

// Editors whose paste is not Ctrl+V (Emacs: Ctrl+Y, where Ctrl+V scrolls;
// gvim: "*p, where Ctrl+V starts a block selection). Shift+Insert pastes in
// both: Emacs the clipboard, gvim the primary selection. Same arguments.
bool pastesWithoutControlV(const QString& name, const QString& otherName = {});

// A remote-desktop or virtual-machine viewer (TigerVNC, FreeRDP, Remmina,
// VirtualBox, virt-viewer…): its keys go to whichever program has the focus
// on the other side, which this program cannot name, and it passes the
// clipboard on to a desktop elsewhere, where a window pastes at a moment this
// program cannot see. Same arguments.
bool isRemoteDesktopViewer(const QString& name, const QString& otherName = {});

} // namespace parlen
