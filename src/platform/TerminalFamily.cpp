#include "platform/TerminalFamily.h"

#include <QSet>

namespace parlen {

namespace {

// Names (lower case) of the terminals whose stock key bindings have no
// clipboard paste chord.
const QSet<QString>& xtermFamily()
{
    static const QSet<QString> names {
        QStringLiteral("xterm"),  QStringLiteral("uxterm"), QStringLiteral("lxterm"), QStringLiteral("koi8rxterm"),
        QStringLiteral("rxvt"),   QStringLiteral("urxvt"),  QStringLiteral("rxvt-unicode"), QStringLiteral("urxvtc"),
        QStringLiteral("st"),     QStringLiteral("st-256color"), QStringLiteral("eterm"), QStringLiteral("aterm"),
        QStringLiteral("mlterm"), QStringLiteral("9term"),
    };
    return names;
}

// Names (lower case) of terminals that paste the clipboard with Ctrl+Shift+V.
const QSet<QString>& clipboardPasteFamily()
{
    static const QSet<QString> names {
        QStringLiteral("gnome-terminal"), QStringLiteral("gnome-terminal-server"), QStringLiteral("org.gnome.terminal"),
        QStringLiteral("org.gnome.console"), QStringLiteral("kgx"), QStringLiteral("org.gnome.ptyxis"), QStringLiteral("ptyxis"),
        QStringLiteral("konsole"), QStringLiteral("org.kde.konsole"), QStringLiteral("yakuake"), QStringLiteral("org.kde.yakuake"),
        QStringLiteral("xfce4-terminal"), QStringLiteral("mate-terminal"), QStringLiteral("lxterminal"), QStringLiteral("qterminal"),
        QStringLiteral("terminator"), QStringLiteral("tilix"), QStringLiteral("com.gexperts.tilix"), QStringLiteral("guake"),
        QStringLiteral("tilda"), QStringLiteral("sakura"), QStringLiteral("terminology"), QStringLiteral("kitty"),
        QStringLiteral("alacritty"), QStringLiteral("org.alacritty.alacritty"), QStringLiteral("wezterm"),
        QStringLiteral("org.wezfurlong.wezterm"), QStringLiteral("foot"), QStringLiteral("footclient"),
        QStringLiteral("cool-retro-term"), QStringLiteral("deepin-terminal"), QStringLiteral("io.elementary.terminal"),
        QStringLiteral("blackbox"), QStringLiteral("com.raggesilver.blackbox"), QStringLiteral("contour"),
        QStringLiteral("hyper"), QStringLiteral("tabby"), QStringLiteral("termite"), QStringLiteral("roxterm"),
        QStringLiteral("cosmic-term"), QStringLiteral("com.system76.cosmicterm"), QStringLiteral("ghostty"),
        QStringLiteral("com.mitchellh.ghostty"), QStringLiteral("rio"),
    };
    return names;
}

TerminalFamily familyOf(const QString& name)
{
    const QString lower = name.trimmed().toLower();
    if (lower.isEmpty())
        return TerminalFamily::none;
    if (xtermFamily().contains(lower))
        return TerminalFamily::xterm;
    if (clipboardPasteFamily().contains(lower) || lower.contains(QLatin1String("terminal")))
        return TerminalFamily::clipboardPaste;
    return TerminalFamily::none;
}

// Names (lower case) of the editors whose paste is not Ctrl+V.
const QSet<QString>& ownPasteKeysEditors()
{
    static const QSet<QString> names {
        QStringLiteral("emacs"), QStringLiteral("xemacs"), QStringLiteral("gvim"),
    };
    return names;
}

// Names (lower case) of remote-desktop and virtual-machine viewers: WM_CLASS
// parts and Wayland application ids.
const QSet<QString>& viewers()
{
    static const QSet<QString> names {
        // VNC
        QStringLiteral("vncviewer"), QStringLiteral("xtigervncviewer"), QStringLiteral("tigervnc viewer"),
        QStringLiteral("tigervnc"), QStringLiteral("xvnc4viewer"), QStringLiteral("xtightvncviewer"),
        QStringLiteral("ssvncviewer"), QStringLiteral("gvncviewer"), QStringLiteral("realvnc-vncviewer"),
        // RDP
        QStringLiteral("xfreerdp"), QStringLiteral("wlfreerdp"), QStringLiteral("sdl-freerdp"), QStringLiteral("rdesktop"),
        // several protocols
        QStringLiteral("remmina"), QStringLiteral("org.remmina.remmina"), QStringLiteral("krdc"), QStringLiteral("org.kde.krdc"),
        QStringLiteral("vinagre"), QStringLiteral("org.gnome.connections"), QStringLiteral("gnome-connections"),
        // virtual machines
        QStringLiteral("virtualbox"), QStringLiteral("virtualboxvm"), QStringLiteral("virtualbox machine"),
        QStringLiteral("virt-viewer"), QStringLiteral("remote-viewer"), QStringLiteral("virt-manager"),
        QStringLiteral("org.virt-manager.virt-manager"), QStringLiteral("spicy"), QStringLiteral("gnome-boxes"),
        QStringLiteral("org.gnome.boxes"), QStringLiteral("qemu"), QStringLiteral("vmware"), QStringLiteral("vmplayer"),
        // remote support
        QStringLiteral("teamviewer"), QStringLiteral("anydesk"), QStringLiteral("rustdesk"), QStringLiteral("nxplayer.bin"),
    };
    return names;
}

bool isViewer(const QString& name)
{
    const QString lower = name.trimmed().toLower();
    // QEMU's own window is named after the machine it emulates.
    return !lower.isEmpty() && (viewers().contains(lower) || lower.startsWith(QLatin1String("qemu-system-")));
}

bool isOwnPasteKeysEditor(const QString& name)
{
    return ownPasteKeysEditors().contains(name.trimmed().toLower());
}

} // namespace

bool pastesWithoutControlV(const QString& name, const QString& otherName)
{
    return isOwnPasteKeysEditor(name) || isOwnPasteKeysEditor(otherName);
}

bool isRemoteDesktopViewer(const QString& name, const QString& otherName)
{
    return isViewer(name) || isViewer(otherName);
}

TerminalFamily terminalFamily(const QString& name, const QString& otherName)
{
    // The stricter family wins: a window named both ways gets the paste that
    // works in either.
    const TerminalFamily first = familyOf(name);
    const TerminalFamily second = familyOf(otherName);
    if (first == TerminalFamily::xterm || second == TerminalFamily::xterm)
        return TerminalFamily::xterm;
    if (first == TerminalFamily::clipboardPaste || second == TerminalFamily::clipboardPaste)
        return TerminalFamily::clipboardPaste;
    return TerminalFamily::none;
}

} // namespace parlen
