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

// Names (lower case) of remote-desktop viewers. TigerVNC's viewer names its
// windows "TigerVNC Viewer".
const QSet<QString>& remoteDesktopViewers()
{
    static const QSet<QString> names {
        QStringLiteral("vncviewer"),  QStringLiteral("xtigervncviewer"), QStringLiteral("xvnc4viewer"),
        QStringLiteral("tigervnc viewer"), QStringLiteral("xfreerdp"), QStringLiteral("wlfreerdp"),
        QStringLiteral("remmina"),    QStringLiteral("org.remmina.remmina"), QStringLiteral("virtualbox"),
        QStringLiteral("virtualboxvm"), QStringLiteral("virt-viewer"), QStringLiteral("remote-viewer"),
    };
    return names;
}

} // namespace

bool isRemoteDesktopViewer(const QString& name, const QString& otherName)
{
    return remoteDesktopViewers().contains(name.trimmed().toLower())
        || remoteDesktopViewers().contains(otherName.trimmed().toLower());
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
