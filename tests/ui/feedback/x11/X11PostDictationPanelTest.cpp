// The post-dictation panel on a real X server (with-xvfb.sh: Xvfb, openbox,
// the accessibility bus) with a Qt text window in a process of its own as
// the window the dictation went into: the panel leaves that window active,
// its keys are taken only while it is shown, a rewrite replaces the pasted
// text and a deletion removes exactly it (through AT-SPI, and with keys when
// the accessibility interface cannot help), and a focus change before an
// action sends nothing. With PARLEN_SCREENSHOT_DIR set, screenshots of the
// panel are written there for review.
#include "ui/feedback/PostDictationPanelController.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "input/SoundFeedbackService.h"
#include "input/x11/Xdotool.h"
#include "platform/Accessibility.h"
#include "platform/AppShell.h"
#include "platform/DesktopEnvironment.h"
#include "platform/SettingsStore.h"
#include "platform/X11Workspace.h"
#include "processing/StyleApplicationService.h"
#include "processing/TextInserter.h"
#include "support/PasteFetchWait.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"
#include "ui/feedback/FloatingWindow.h"
#include "ui/feedback/PostDictationTestSupport.h"

#include <QDir>
#include <QGuiApplication>
#include <QPainter>
#include <QProcess>

#include <gtest/gtest.h>

namespace parlen {
namespace {

using test::activate;
using test::TargetProcess;
using test::waitUntil;

void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

class Rewriter : public StyleApplicationService {
public:
    QCoro::Task<Outcome<QString>> applyStyle(Preset style, QString text, CancelToken = {}) override
    {
        co_return QStringLiteral("%1: %2").arg(style.name, text);
    }
    bool isAvailable() const override { return true; }
};

struct Toasts : ToastManager {
    void showError(const QString& title, const QString& message) override { shown.append({ title, message }); }
    void showInfo(const QString& title, const QString& message) override { shown.append({ title, message }); }
    QList<QPair<QString, QString>> shown;
};

struct Silence : SoundFeedbackService {
    void play(FeedbackSound) override { }
};

Preset namedPreset(const QString& name, const QString& icon)
{
    Preset p;
    p.name = name;
    p.icon = icon;
    return p;
}

// The real desktop (windows, keys, clipboard, accessibility) with a test store.
class X11PostDictationPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_TRUE(X11Workspace().isAvailable());
        AppState::shared();
        store.setPostDictationPanelEnabled(true);
        store.setPresets({ namedPreset(QStringLiteral("Čištění"), QStringLiteral("wand.and.stars")),
                           namedPreset(QStringLiteral("Formální"), QStringLiteral("doc.text")),
                           namedPreset(QStringLiteral("E-mail"), QStringLiteral("doc.on.doc")) });
    }
    void TearDown() override
    {
        panel.hide(false);
        EXPECT_TRUE(waitUntil([] { return !TextInserter::shared().isRestorePending(); }));
    }
    // The editor shows "Začátek " followed by the dictated text, caret at the end, and is active.
    void dictatedInto(TargetProcess& editor, const QString& text)
    {
        ASSERT_TRUE(activate(editor));
        editor.setText(QStringLiteral("Začátek ") + text);
    }

    // The windows here fetch what is pasted into them, however long a busy
    // machine makes it take.
    test::LongPasteFetchWait longWait;
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    AppState store;
    ScopedInstall<AppState> installStore { store };
    Rewriter rewriter;
    ScopedInstall<StyleApplicationService> installRewriter { rewriter };
    Toasts toasts;
    ScopedInstall<ToastManager> installToasts { toasts };
    Silence sounds;
    ScopedInstall<SoundFeedbackService> installSounds { sounds };
    FloatingPostDictationPanel panel;
};

TEST_F(X11PostDictationPanel, ARewriteReplacesThePastedTextInPlace)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    dictatedInto(editor, QStringLiteral("dobrý den"));
    panel.show(QStringLiteral("dobrý den"), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return panel.panel() && panel.panel()->isVisible(); }));
    pause(300);
    EXPECT_EQ(X11Workspace().activeWindow().id, editor.windowId) << "the panel leaves the focus where it was";

    panel.reformat(store.presets().at(1));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek Formální: dobrý den"); }))
        << editor.text().toStdString();
    EXPECT_TRUE(editor.keys().isEmpty()) << "changed through the accessibility interface, no keys";
    EXPECT_TRUE(waitUntil([&] { return !panel.isVisible(); }));
}

TEST_F(X11PostDictationPanel, DeleteRemovesExactlyTheDictatedText)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    dictatedInto(editor, QStringLiteral("ahoj 😀 světe"));
    panel.show(QStringLiteral("ahoj 😀 světe"), std::nullopt);
    panel.deleteInsertedText();
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek "); })) << editor.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return !panel.isVisible(); }));
}

TEST_F(X11PostDictationPanel, WithoutAccessibilityTheKeysSelectAndPasteOverIt)
{
    FakeAccessibility noAccessibility;
    ScopedInstall<Accessibility> install { noAccessibility };
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    editor.setClipboard(QStringLiteral("schránka uživatele"));
    dictatedInto(editor, QStringLiteral("čau 😀"));
    panel.show(QStringLiteral("čau 😀"), std::nullopt);
    panel.reformat(store.presets().at(2));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek E-mail: čau 😀"); }))
        << editor.text().toStdString();
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == QStringLiteral("schránka uživatele"); }))
        << "the user's clipboard comes back";

    dictatedInto(editor, QStringLiteral("konec"));
    panel.show(QStringLiteral("konec"), std::nullopt);
    panel.deleteInsertedText();
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek "); })) << editor.text().toStdString();
}

TEST_F(X11PostDictationPanel, AFocusChangeBeforeTheActionSendsNothing)
{
    TargetProcess editor(QStringLiteral("Editor"));
    TargetProcess other(QStringLiteral("Other"));
    ASSERT_TRUE(editor.windowId && other.windowId);
    ASSERT_TRUE(activate(other));
    other.setText(QStringLiteral("Jiný text"));
    dictatedInto(editor, QStringLiteral("dobrý den"));
    panel.show(QStringLiteral("dobrý den"), std::nullopt);
    ASSERT_TRUE(activate(other));

    panel.deleteInsertedText();
    panel.show(QStringLiteral("dobrý den"), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return toasts.shown.size() == 1; }));
    pause(300);
    EXPECT_EQ(editor.text(), QStringLiteral("Začátek dobrý den"));
    EXPECT_EQ(other.text(), QStringLiteral("Jiný text"));
    EXPECT_TRUE(other.keys().isEmpty());
    EXPECT_EQ(X11Workspace().activeWindow().id, other.windowId) << "the user's switch is respected";
}

TEST_F(X11PostDictationPanel, ItsKeysAreTakenWhileShownAndTypingGoesOn)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    dictatedInto(editor, QStringLiteral("ahoj"));
    panel.show(QStringLiteral("ahoj"), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return panel.keyboard() && panel.keyboard()->isRunning(); }));
    ASSERT_TRUE(test::tapKey(QStringLiteral("e")));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek ahoje"); }))
        << "a letter typed on reaches the editor";
    ASSERT_TRUE(test::tapKey(QStringLiteral("2")));
    EXPECT_TRUE(waitUntil([&] { return panel.viewModel().showPresetPicker(); })) << "2 opens the picker";
    ASSERT_TRUE(test::tapKey(QStringLiteral("Escape")));
    EXPECT_TRUE(waitUntil([&] { return !panel.viewModel().showPresetPicker(); }));
    ASSERT_TRUE(test::tapKey(QStringLiteral("1")));
    EXPECT_TRUE(waitUntil([&] { return !panel.isVisible(); })) << "1 copies and hides";
    EXPECT_EQ(editor.text(), QStringLiteral("Začátek ahoje"));
    EXPECT_TRUE(waitUntil([&] { return editor.clipboard().text == QStringLiteral("ahoj"); }));
    ASSERT_TRUE(test::tapKey(QStringLiteral("1")));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek ahoje1"); }))
        << "once the panel is gone its keys are given back";
}

// Switches the keyboard layout for one test and back to the US one after it.
class KeyboardLayout {
public:
    explicit KeyboardLayout(const QString& layout) { m_ok = setLayout(layout); }
    ~KeyboardLayout() { setLayout(QStringLiteral("us")); }
    bool ok() const { return m_ok; }

private:
    static bool setLayout(const QString& layout)
    {
        QProcess process;
        process.start(QStringLiteral("setxkbmap"), { layout });
        return process.waitForFinished(15000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }
    bool m_ok = false;
};

TEST_F(X11PostDictationPanel, OnACzechKeyboardTheLettersOfTheDigitRowStayTheUsers)
{
    // The number row types ě, š, č unshifted and the digits with Shift.
    KeyboardLayout czech(QStringLiteral("cz"));
    ASSERT_TRUE(czech.ok());
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    dictatedInto(editor, QStringLiteral("ahoj"));
    panel.show(QStringLiteral("ahoj"), std::nullopt);
    ASSERT_TRUE(waitUntil([&] { return panel.keyboard() && panel.keyboard()->isRunning(); }));
    ASSERT_TRUE(test::tapKey(QStringLiteral("scaron")));
    EXPECT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("Začátek ahojš"); }))
        << "š (on the key of 3, which deletes) is typed, not taken";
    EXPECT_TRUE(panel.isVisible());
    ASSERT_TRUE(test::tapKey(QStringLiteral("shift+2")));
    EXPECT_TRUE(waitUntil([&] { return panel.viewModel().showPresetPicker(); })) << "Shift and the key of 2 open the picker";
    EXPECT_EQ(editor.text(), QStringLiteral("Začátek ahojš"));
}

// ---- screenshots ----

TEST_F(X11PostDictationPanel, Screenshots)
{
    const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "PARLEN_SCREENSHOT_DIR is not set";
    QDir().mkpath(folder);
    // A model to listen with, for the hint of the spoken commands.
    test::ShortPhraseModels models;
    models.model = QStringLiteral("/models/ggml-small.bin");
    ScopedInstall<LocalWhisperService> installModels { models };
    FakeSpeechRecognizer recognizer;
    ScopedInstall<SpeechRecognizer> installRecognizer { recognizer };
    store.setPresets({ namedPreset(QStringLiteral("Čištění"), QStringLiteral("wand.and.stars")),
                       namedPreset(QStringLiteral("Formální dopis s dlouhým názvem, který se nevejde"), QStringLiteral("doc.text")),
                       namedPreset(QStringLiteral("E-mail"), QStringLiteral("doc.on.doc")),
                       namedPreset(QStringLiteral("Překlad do angličtiny"), QStringLiteral("cloud.fill")) });
    LocalizationManager& localization = LocalizationManager::shared();
    for (const AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
        localization.setCurrentLanguage(language);
        const QString lang = language == AppLanguage::czech ? QStringLiteral("cs") : QStringLiteral("en");
        for (const bool dark : { false, true }) {
            AppShell::shared().setAppearance(dark ? AppShell::Appearance::dark : AppShell::Appearance::light);
            for (const bool compositor : { true, false }) {
                FakeDesktopEnvironment desktop;
                desktop.compositor = compositor;
                desktop.screen = ScreenArea { QRect(0, 0, 1280, 800), QRect(0, 0, 1280, 800) };
                desktop.pointerState.position = QPoint(200, 200);
                ScopedInstall<DesktopEnvironment> install { desktop };
                QImage sheet(QSize(520, 760), QImage::Format_ARGB32_Premultiplied);
                QPainter painter(&sheet);
                QLinearGradient g(0, 0, sheet.width(), sheet.height());
                g.setColorAt(0, QColor(70, 110, 160));
                g.setColorAt(1, QColor(200, 150, 110));
                painter.fillRect(sheet.rect(), g);
                int y = 10;
                auto shoot = [&] {
                    pause(350);
                    FloatingWindow* window = panel.panel();
                    ASSERT_NE(window, nullptr);
                    painter.save();
                    if (!window->mask().isEmpty())
                        painter.setClipRegion(window->mask().translated(10, y));
                    painter.drawPixmap(10, y, window->grab());
                    painter.restore();
                    y += window->height() + 6;
                };
                panel.show(QStringLiteral("Dobrý den"), store.presets().at(0).id);
                shoot();
                panel.handleAction({ PostDictationAction::Kind::navigate, 1 });
                shoot();
                panel.handleAction({ PostDictationAction::Kind::openPicker });
                panel.handleAction({ PostDictationAction::Kind::navigate, 1 });
                shoot();
                panel.viewModel().setShowPresetPicker(false);
                panel.viewModel().setIsReformatting(true);
                shoot();
                store.setVoiceActivationEnabled(true);
                panel.show(QStringLiteral("Dobrý den"), store.presets().at(0).id);
                shoot();
                store.setVoiceActivationEnabled(false);
                const QList<Preset> all = store.presets();
                store.setPresets({ all.at(0) });
                panel.show(QStringLiteral("Dobrý den"), all.at(0).id);
                panel.handleAction({ PostDictationAction::Kind::navigate, 1 });
                shoot();
                store.setPresets(all);
                panel.hide(false);
                painter.end();
                sheet.save(QStringLiteral("%1/%2-%3-%4-post-dictation-panel.png")
                               .arg(folder, lang, dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                    compositor ? QStringLiteral("translucent") : QStringLiteral("opaque")));
            }
        }
    }
}

} // namespace
} // namespace parlen
