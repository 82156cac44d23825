// The status overlay: colour, text and icon of every state as tables, the
// capsule's announcements, and the controller driven by state notifications
// on the hub under the virtual clock.
#include "ui/feedback/StatusOverlay.h"

#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "ui/feedback/FeedbackGlyph.h"
#include "ui/feedback/FeedbackTestSupport.h"
#include "ui/feedback/SymbolIcons.h"
#include "support/LogCapture.h"

#include <QLabel>

namespace parlen {
namespace {

using S = DictationState;

TEST(StatusOverlayTables, ColourTextAndIconOfEveryState)
{
    LocalizationManager::shared().setCurrentLanguage(AppLanguage::english);
    const FeedbackColors c = FeedbackColors::current();
    OverlayStatus status;
    status.presetChangedName = QStringLiteral("E-mail");
    status.modelChangedName = QStringLiteral("Soniox");
    status.offlineModelChangedName = QStringLiteral("Whisper Small");
    const struct {
        S state;
        QColor colour;
        QString text;
        OverlayIconKind kind;
        const char* symbol;
        QColor iconColour;
        OverlayIconMotion motion;
    } table[] = {
        { S::idle, Qt::transparent, QString(), OverlayIconKind::none, "", QColor(), OverlayIconMotion::still },
        { S::recording, c.red, L(LocalizedString::overlayRecording), OverlayIconKind::dot, "", c.red, OverlayIconMotion::pulse },
        { S::processing, c.accent, L(LocalizedString::overlayProcessing), OverlayIconKind::symbol, "hourglass", c.accent, OverlayIconMotion::throb },
        { S::success, c.green, L(LocalizedString::overlayDone), OverlayIconKind::badge, "checkmark", c.green, OverlayIconMotion::springIn },
        { S::error, c.orange, L(LocalizedString::error), OverlayIconKind::symbol, "exclamationmark.triangle.fill", c.orange, OverlayIconMotion::still },
        { S::loading, c.accent, L(LocalizedString::overlayProcessing), OverlayIconKind::symbol, "hourglass", c.accent, OverlayIconMotion::throb },
        { S::commandWaiting, c.accent, L(LocalizedString::enterCommand), OverlayIconKind::symbol, "wand.and.stars", c.accent, OverlayIconMotion::breathe },
        { S::commandRecording, c.accent, L(LocalizedString::enterCommand), OverlayIconKind::dot, "", c.accent, OverlayIconMotion::pulse },
        { S::commandProcessing, c.accent, L(LocalizedString::overlayProcessing), OverlayIconKind::symbol, "hourglass", c.accent, OverlayIconMotion::throb },
        { S::showingOffline, c.orange, L(LocalizedString::offline), OverlayIconKind::symbol, "bolt.slash", c.orange, OverlayIconMotion::still },
        { S::showingOnline, c.green, L(LocalizedString::online), OverlayIconKind::symbol, "bolt.fill", c.green, OverlayIconMotion::still },
        { S::showingPresetChanged, c.accent, QStringLiteral("E-mail"), OverlayIconKind::symbol, "wand.and.stars", c.accent, OverlayIconMotion::popIn },
        { S::showingModelChanged, c.accent, QStringLiteral("Soniox"), OverlayIconKind::symbol, "cloud.fill", c.accent, OverlayIconMotion::still },
        { S::showingOfflineModelChanged, c.accent, QStringLiteral("Whisper Small"), OverlayIconKind::symbol, "cloud.slash.fill", c.accent, OverlayIconMotion::still },
    };
    for (const auto& row : table) {
        SCOPED_TRACE(dictationStateRawValue(row.state).toStdString());
        status.state = row.state;
        EXPECT_EQ(overlayStateColor(row.state, c), row.colour);
        EXPECT_EQ(overlayStatusText(status), row.text);
        const OverlayIcon icon = overlayIconFor(row.state, c);
        EXPECT_EQ(icon.kind, row.kind);
        EXPECT_EQ(icon.symbol, QString::fromLatin1(row.symbol));
        EXPECT_EQ(icon.color, row.iconColour);
        EXPECT_EQ(icon.motion, row.motion);
        if (!icon.symbol.isEmpty()) {
            EXPECT_TRUE(hasSymbol(icon.symbol)) << "our own SVG exists";
        }
    }
}

TEST(StatusOverlayTables, TheErrorTextPrefersTheDescriptionsTitle)
{
    OverlayStatus status;
    status.state = S::error;
    status.errorMessage = QStringLiteral("message");
    EXPECT_EQ(overlayStatusText(status), QStringLiteral("message"));
    status.errorTitle = QString();
    EXPECT_EQ(overlayStatusText(status), QString()) << "a title, even an empty one, wins";
    status.errorTitle = QStringLiteral("title");
    EXPECT_EQ(overlayStatusText(status), QStringLiteral("title"));
}

TEST(StatusOverlayView, AnnouncesEveryChangeButIdle)
{
    RecordingOverlayView view;
    QStringList announcements;
    QObject::connect(&view, &RecordingOverlayView::announced, [&](const QString& text) { announcements << text; });
    OverlayStatus status;
    status.presetChangedName = QStringLiteral("E-mail");
    view.setStatus(status); // the first status: nothing to announce
    for (const S state : { S::recording, S::success, S::idle, S::showingPresetChanged, S::showingPresetChanged }) {
        status.state = state;
        view.setStatus(status);
    }
    EXPECT_EQ(announcements, (QStringList { L(LocalizedString::overlayRecording), L(LocalizedString::overlayDone),
                                            QStringLiteral("E-mail") }));
    EXPECT_EQ(view.accessibleName(), QStringLiteral("E-mail"));
}

class StatusOverlayControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LocalizationManager::shared().setCurrentLanguage(AppLanguage::czech);
        env.desktop.screen = ScreenArea { QRect(0, 0, 1600, 900), QRect(0, 0, 1600, 860) };
    }

    RecordingOverlayController::Engine engine()
    {
        RecordingOverlayController::Engine e;
        e.read = [this] { return status; };
        e.subscribe = [this](QObject* context, std::function<void()> changed) {
            return QObject::connect(&engineSignals, &QObject::objectNameChanged, context, [changed] { changed(); });
        };
        return e;
    }

    void post(S state)
    {
        status.state = state;
        NotificationHub::shared().post(QString::fromLatin1(Notifications::DictationStateChanged),
                                       { { QStringLiteral("state"), dictationStateRawValue(state) } });
    }

    test::FeedbackEnvironment env;
    test::LogCapture logs;
    OverlayStatus status;
    QObject engineSignals; // its name changes stand for the engine's state changes
};

TEST_F(StatusOverlayControllerTest, FadesInForNoticesAndOutForEverythingElse)
{
    RecordingOverlayController overlay(engine());
    overlay.setup();
    ASSERT_TRUE(overlay.isSetup());
    ASSERT_TRUE(overlay.window());
    EXPECT_FALSE(overlay.window()->isWanted()) << "built ordered out";
    EXPECT_TRUE(logs.contains(QStringLiteral("[RecordingOverlayController] ✅ Setup complete - window created, observer active")));
    EXPECT_TRUE(overlay.window()->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(overlay.window()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));

    logs.clear();
    overlay.setup();
    EXPECT_TRUE(logs.contains(QStringLiteral("[RecordingOverlayController] Already setup, skipping")));

    status.presetChangedName = QStringLiteral("E-mail");
    post(S::showingPresetChanged);
    EXPECT_TRUE(overlay.window()->isWanted());
    EXPECT_EQ(overlay.hostingView()->textLabel()->text(), QStringLiteral("E-mail"));
    env.advance(100);
    EXPECT_GT(overlay.window()->fadeOpacity(), 0.0);
    EXPECT_LT(overlay.window()->fadeOpacity(), 1.0);
    env.advance(150);
    EXPECT_EQ(overlay.window()->fadeOpacity(), 1.0);
    // The capsule is 60 below the top and 20 left of the right edge.
    const QRect capsule = overlay.window()->cardRect().translated(overlay.window()->pos());
    EXPECT_EQ(capsule.top(), 60);
    EXPECT_EQ(capsule.right() + 1, 1600 - 20);

    // One notice after another: no second fade.
    logs.clear();
    post(S::showingOnline);
    EXPECT_TRUE(logs.contains(QStringLiteral("Window already visible, view updated")));
    EXPECT_EQ(overlay.window()->fadeOpacity(), 1.0);
    EXPECT_EQ(overlay.hostingView()->textLabel()->text(), L(LocalizedString::online));

    // A dictation starting: faded out over 0.15 s, then ordered out.
    post(S::recording);
    env.advance(100);
    EXPECT_TRUE(overlay.window()->isWanted());
    env.advance(100);
    EXPECT_FALSE(overlay.window()->isWanted());

    // A broken notification is logged and changes nothing.
    logs.clear();
    NotificationHub::shared().post(QString::fromLatin1(Notifications::DictationStateChanged),
                                   { { QStringLiteral("state"), QStringLiteral("dancing") } });
    NotificationHub::shared().post(QString::fromLatin1(Notifications::DictationStateChanged), { { QStringLiteral("state"), 3 } });
    NotificationHub::shared().post(QString::fromLatin1(Notifications::DictationStateChanged));
    EXPECT_EQ(logs.messages().filter(QStringLiteral("❌ Invalid state in notification: ")).size(), 3);
    EXPECT_FALSE(overlay.window()->isWanted());
}

TEST_F(StatusOverlayControllerTest, ANoticeRightAfterAHideStaysOnScreen)
{
    RecordingOverlayController overlay(engine());
    overlay.setup();
    post(S::showingOffline);
    env.advance(250);
    post(S::idle);
    env.advance(50);
    post(S::showingOnline); // within the 0.15 s fade-out
    env.advance(400);
    EXPECT_TRUE(overlay.window()->isWanted());
    EXPECT_EQ(overlay.window()->fadeOpacity(), 1.0);
}

TEST_F(StatusOverlayControllerTest, TheFirstHideComesWithoutAFakeState)
{
    RecordingOverlayController overlay(engine());
    int notifications = 0;
    QObject receiver;
    QObject::connect(&NotificationHub::shared(), &NotificationHub::posted, &receiver, [&] { ++notifications; });
    overlay.setup();
    env.advance(600);
    EXPECT_EQ(notifications, 0);
    EXPECT_TRUE(logs.contains(QStringLiteral("[RecordingOverlayController] hideOverlay()")));
    EXPECT_FALSE(overlay.window()->isWanted());
}

TEST_F(StatusOverlayControllerTest, ReinitializeClosesTheOldWindow)
{
    RecordingOverlayController overlay(engine());
    overlay.setup();
    QPointer<FloatingWindow> old = overlay.window();
    overlay.reinitialize();
    EXPECT_TRUE(old.isNull());
    ASSERT_TRUE(overlay.window());
    EXPECT_FALSE(overlay.window()->isWanted());
    EXPECT_EQ(overlay.window()->fadeOpacity(), 0.0);
    post(S::showingModelChanged);
    EXPECT_TRUE(overlay.window()->isWanted());
}

TEST_F(StatusOverlayControllerTest, WithReducedMotionNoticesAppearAndLeaveAtOnce)
{
    env.desktop.reduceMotion = true;
    RecordingOverlayController overlay(engine());
    overlay.setup();
    post(S::showingOffline);
    env.advance(0);
    EXPECT_EQ(overlay.window()->fadeOpacity(), 1.0);
    post(S::idle);
    env.advance(0);
    EXPECT_FALSE(overlay.window()->isWanted());
}

} // namespace
} // namespace parlen
