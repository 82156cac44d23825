#include "platform/KeyInjector.h"
#include "platform/TerminalFamily.h"
#include "platform/Workspace.h"

#include <gtest/gtest.h>

using namespace parlen;

namespace {

TargetWindow windowOf(const char* instance, const char* cls)
{
    return TargetWindow { 0x200001, 42, QString::fromLatin1(instance), QString::fromLatin1(cls), QStringLiteral("~") };
}

TEST(TargetWindow, RecognisesTerminalsByWindowClass)
{
    for (auto [instance, cls] : { std::pair { "gnome-terminal-server", "Gnome-terminal" }, { "konsole", "konsole" },
                                  { "xterm", "XTerm" }, { "Alacritty", "Alacritty" }, { "kitty", "kitty" },
                                  { "xfce4-terminal", "Xfce4-terminal" }, { "tilix", "Tilix" }, { "urxvt", "URxvt" },
                                  { "org.wezfurlong.wezterm", "org.wezfurlong.wezterm" }, { "my", "Some-Terminal-App" } })
        EXPECT_TRUE(windowOf(instance, cls).isTerminal()) << instance;
    for (auto [instance, cls] : { std::pair { "gedit", "Gedit" }, { "Navigator", "firefox" }, { "code", "Code" },
                                  { "libreoffice", "libreoffice-writer" }, { "", "" }, { "stalonetray", "stalonetray" } })
        EXPECT_FALSE(windowOf(instance, cls).isTerminal()) << instance;
}

TEST(TargetWindow, SameWindowNeedsIdAndProcess)
{
    const TargetWindow a = windowOf("gedit", "Gedit");
    TargetWindow reused = a;
    reused.pid = 43;
    EXPECT_TRUE(a.isSameWindow(a));
    EXPECT_FALSE(a.isSameWindow(reused));
    EXPECT_FALSE(TargetWindow {}.isSameWindow(TargetWindow {}));
    EXPECT_FALSE(a.description().contains(QStringLiteral("~"))) << "titles stay out of the log";
}

TEST(KeyInjector, PastesWithShiftInTerminalsOnly)
{
    EXPECT_EQ(KeyInjector::pasteModifiers(windowOf("konsole", "konsole")), KeyModifier::control | KeyModifier::shift);
    EXPECT_EQ(KeyInjector::pasteModifiers(windowOf("gedit", "Gedit")), KeyModifiers(KeyModifier::control));
}

TEST(KeyInjector, PastesWithShiftInsertThroughBothSelectionsWhereTheProgramIsUnknown)
{
    // Terminals paste the primary selection with it, text fields the
    // clipboard; Ctrl+V would reach a terminal as a control character.
    for (const TargetWindow& window : { windowOf("", ""), windowOf("xterm", "XTerm") }) {
        EXPECT_EQ(KeyInjector::pasteModifiers(window), KeyModifiers(KeyModifier::shift)) << window.className.toStdString();
        EXPECT_EQ(KeyInjector::pasteKey(window), SyntheticKey::insert) << window.className.toStdString();
        EXPECT_TRUE(KeyInjector::pastesPrimarySelection(window)) << window.className.toStdString();
    }
    EXPECT_FALSE(KeyInjector::pastesPrimarySelection(windowOf("gedit", "Gedit")));
}

// Ctrl+V scrolls in Emacs and starts a block selection in gvim; a viewer's
// keys go to a program on the other side (a terminal there reads Ctrl+V as
// a control character). Each gets the Shift+Insert that pastes a text on
// both selections wherever it lands, and a read of either is its fetch.
TEST(KeyInjector, EditorsWithTheirOwnPasteKeysAndRemoteDesktopViewersGetShiftInsertThroughBothSelections)
{
    const std::pair<const char*, const char*> windows[] = {
        { "emacs", "Emacs" },
        { "gvim", "Gvim" },
        { "TigerVNC Viewer", "TigerVNC Viewer" }, // TigerVNC 1.12's vncviewer
        { "vncviewer", "Vncviewer" },
        { "xtigervncviewer", "" },
        { "xfreerdp", "xfreerdp" },
        { "wlfreerdp", "" },
        { "org.remmina.Remmina", "org.remmina.Remmina" },
        { "remmina", "Remmina" },
        { "VirtualBox Machine", "VirtualBox Machine" },
        { "VirtualBoxVM", "VirtualBoxVM" },
        { "virt-viewer", "Virt-viewer" },
        { "remote-viewer", "Remote-viewer" },
        { "qemu-system-x86_64", "Qemu-system-x86_64" },
    };
    for (const auto& [instance, cls] : windows) {
        const TargetWindow window = windowOf(instance, cls);
        EXPECT_EQ(KeyInjector::pasteModifiers(window), KeyModifiers(KeyModifier::shift)) << instance;
        EXPECT_EQ(KeyInjector::pasteKey(window), SyntheticKey::insert) << instance;
        EXPECT_TRUE(KeyInjector::pastesPrimarySelection(window)) << instance;
        EXPECT_TRUE(KeyInjector::pastesEitherSelection(window)) << instance;
    }
    for (const auto& [instance, cls] : { std::pair { "gedit", "Gedit" }, { "xterm", "XTerm" }, { "kitty", "kitty" } })
        EXPECT_FALSE(KeyInjector::pastesEitherSelection(windowOf(instance, cls))) << instance;
    EXPECT_FALSE(windowOf("xfreerdp", "xfreerdp").isProgramKnown()) << "the program behind a viewer is not known";
    EXPECT_TRUE(windowOf("emacs", "Emacs").isProgramKnown());
    EXPECT_TRUE(isRemoteDesktopViewer(QStringLiteral("XTIGERVNCVIEWER"))) << "case does not matter";
    EXPECT_TRUE(isRemoteDesktopViewer(QStringLiteral("whatever"), QStringLiteral("Vncviewer")));
    EXPECT_FALSE(isRemoteDesktopViewer(QStringLiteral("firefox"), QStringLiteral("Navigator")));
}

TEST(KeyInjector, NeverSendsACopyChordIntoATerminal)
{
    FakeWorkspace workspace;
    ScopedInstall<Workspace> installWorkspace(workspace);
    FakeKeyInjector keys;

    struct Case {
        TargetWindow focused;
        KeyModifiers modifiers;
        bool sent;
    };
    const Case cases[] = {
        { windowOf("gnome-terminal-server", "Gnome-terminal"), KeyModifier::control, false },
        { windowOf("xterm", "XTerm"), KeyModifier::control | KeyModifier::shift, false },
        { TargetWindow {}, KeyModifier::control, false }, // focus unknown
        { windowOf("gedit", "Gedit"), KeyModifier::control, true },
    };
    for (const Case& c : cases) {
        keys.sent.clear();
        workspace.active = c.focused;
        EXPECT_EQ(keys.tap(SyntheticKey::c, c.modifiers), c.sent) << c.focused.className.toStdString();
        EXPECT_EQ(keys.sent.size(), c.sent ? 1u : 0u);
    }
    // Other chords are not affected by the focused window.
    workspace.active = windowOf("xterm", "XTerm");
    EXPECT_TRUE(keys.tap(SyntheticKey::backspace));
    EXPECT_TRUE(keys.tap(SyntheticKey::c));
}

} // namespace
