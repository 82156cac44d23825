#include "ui/feedback/ToastWindow.h"

#include "core/services/DictationControl.h"
#include "ui/feedback/FeedbackTestSupport.h"
#include "ui/feedback/NoticeCard.h"
#include "core/localization/LocalizationManager.h"

#include <QApplication>
#include <QLabel>
#include <QThread>

#include <thread>
#include <vector>

namespace parlen {
namespace {

struct IndicatorControl : DictationControl {
    void requestStopDictation() override { }
    void showOfflineIndicator() override { calls << QStringLiteral("offline"); }
    void showOnlineIndicator() override { calls << QStringLiteral("online"); }
    QStringList calls;
};

class ToastTest : public ::testing::Test {
protected:
    test::FeedbackEnvironment env;
    FloatingToastManager toasts;
};

TEST_F(ToastTest, PanelSizeAndRestingPlaceFollowTheMessage)
{
    toasts.showError(QStringLiteral("Chyba"), QStringLiteral("Zpráva"));
    env.advance(1000);
    ToastWindow* withMessage = toasts.toastWindow();
    ASSERT_TRUE(withMessage);
    EXPECT_EQ(withMessage->size(), QSize(400, 160));
    EXPECT_EQ(withMessage->pos(), QPoint(1540, 20));
    // The card's slot: x 1580 to 1900, y 60 to 140.
    EXPECT_EQ(withMessage->pos() + QPoint(40, 40), QPoint(1580, 60));

    toasts.showInfo(QStringLiteral("Jen titulek"), QString());
    env.advance(1000);
    ToastWindow* titleOnly = toasts.toastWindow();
    EXPECT_EQ(titleOnly->size(), QSize(400, 140));
    EXPECT_EQ(titleOnly->contentHeight(), 60);
    EXPECT_EQ(titleOnly->pos(), QPoint(1540, 20));
    EXPECT_FALSE(titleOnly->noticeCard()->showsMessage());
}

// The toasts that tell the user a realtime dictation's text comes from its
// recording show their whole text at the toast's width, in every language
// of the program and for either service.
TEST_F(ToastTest, TheToastsOfATextFromTheRecordingShowTheirWholeText)
{
    struct Toast {
        LocalizedString title;
        LocalizedString message;
    };
    const Toast shown[] = { { LocalizedString::streamingTranscribedFromRecording,
                              LocalizedString::streamingTranscribedFromRecordingReason },
                            { LocalizedString::streamingRecordsOn, LocalizedString::streamingRecordsOnReason } };
    LocalizationManager& localization = LocalizationManager::shared();
    for (const AppLanguage language : allAppLanguages) {
        for (const Toast& toast : shown) {
            for (const char* service : { "Soniox", "OpenAI" }) {
                const QString title = localization.text(toast.title, language);
                const QString message = localization.text(toast.message, language).arg(QLatin1String(service));
                toasts.showInfo(title, message);
                env.advance(1000);
                ToastWindow* window = toasts.toastWindow();
                ASSERT_TRUE(window);
                EXPECT_TRUE(window->noticeCard()->showsWholeText())
                    << appLanguageCode(language).toStdString() << ": \"" << title.toStdString() << "\" / \""
                    << message.toStdString() << "\"";
            }
        }
    }
}

TEST_F(ToastTest, EntranceSlidesDownAndFadesInThenTheToastLeavesAfterItsDuration)
{
    struct Case {
        const char* what;
        std::function<void()> raise;
        int shownMs;
        ToastType type;
    };
    const Case cases[] = {
        { "error", [&] { toasts.showError(QStringLiteral("E"), QString()); }, 4000, ToastType::error },
        { "info", [&] { toasts.showInfo(QStringLiteral("I"), QString()); }, 3000, ToastType::info },
        { "success", [&] { toasts.showSuccess(QStringLiteral("S"), QString()); }, 3000, ToastType::success },
    };
    for (const Case& c : cases) {
        c.raise();
        VirtualClock::settle();
        ToastWindow* toast = toasts.toastWindow();
        ASSERT_TRUE(toast) << c.what;
        EXPECT_EQ(toast->type(), c.type) << c.what;
        EXPECT_TRUE(toast->isVisible()) << c.what;
        EXPECT_EQ(toast->pos(), QPoint(1540, 12)) << c.what;
        EXPECT_DOUBLE_EQ(toast->fadeOpacity(), 0.0) << c.what;

        env.advance(360);
        EXPECT_EQ(toast->pos(), QPoint(1540, 20)) << c.what;
        EXPECT_DOUBLE_EQ(toast->fadeOpacity(), 1.0) << c.what;

        env.advance(c.shownMs - 360 - 10);
        EXPECT_EQ(toast->phase(), ToastWindow::Phase::shown) << c.what;
        env.advance(20);
        EXPECT_EQ(toast->phase(), ToastWindow::Phase::fadingOut) << c.what;
        env.advance(260);
        EXPECT_EQ(toast->phase(), ToastWindow::Phase::orderedOut) << c.what;
        EXPECT_FALSE(toast->isVisible()) << c.what;
        EXPECT_EQ(toast->pos(), QPoint(1540, 12)) << c.what;
    }
}

TEST_F(ToastTest, ANewToastReplacesTheShownOneWhichLeavesAndIsDeleted)
{
    toasts.showError(QStringLiteral("První"), QString());
    env.advance(1000);
    QPointer<ToastWindow> first = toasts.toastWindow();
    toasts.showInfo(QStringLiteral("Druhý"), QString());
    VirtualClock::settle();
    QPointer<ToastWindow> second = toasts.toastWindow();
    ASSERT_NE(first, second);
    EXPECT_EQ(first->phase(), ToastWindow::Phase::fadingOut);
    EXPECT_EQ(second->restingPosition(), QPoint(1540, 20));

    env.advance(260);
    EXPECT_TRUE(first.isNull()) << "a replaced toast is deleted once off screen";
    // The second stays its own full 3 s.
    env.advance(2700);
    EXPECT_EQ(second->phase(), ToastWindow::Phase::shown);
    env.advance(100);
    EXPECT_EQ(second->phase(), ToastWindow::Phase::fadingOut);
}

TEST_F(ToastTest, AWithdrawnToastLeavesAndAnotherOneStays)
{
    // Asked for right after the toast it takes away: both are queued, in order.
    toasts.showInfo(QStringLiteral("Text zůstal ve schránce"), QStringLiteral("Vložte ho ručně."));
    toasts.withdraw(QStringLiteral("Text zůstal ve schránce"));
    VirtualClock::settle();
    QPointer<ToastWindow> withdrawn = toasts.toastWindow();
    ASSERT_TRUE(withdrawn);
    EXPECT_NE(withdrawn->phase(), ToastWindow::Phase::shown);

    toasts.showError(QStringLiteral("Jiná chyba"), QString());
    env.advance(1000);
    toasts.withdraw(QStringLiteral("Text zůstal ve schránce"));
    env.advance(500);
    ASSERT_TRUE(toasts.toastWindow());
    EXPECT_EQ(toasts.toastWindow()->title(), QStringLiteral("Jiná chyba"));
    EXPECT_EQ(toasts.toastWindow()->phase(), ToastWindow::Phase::shown);
}

TEST_F(ToastTest, AToastAfterThePreviousHidItselfLeavesNothingBehind)
{
    toasts.showInfo(QStringLiteral("A"), QString());
    env.advance(3300);
    QPointer<ToastWindow> first = toasts.toastWindow();
    ASSERT_EQ(first->phase(), ToastWindow::Phase::orderedOut);
    toasts.showInfo(QStringLiteral("B"), QString());
    env.advance(10);
    EXPECT_TRUE(first.isNull());
    EXPECT_TRUE(toasts.toastWindow()->isVisible());
}

TEST_F(ToastTest, CallsFromOtherThreadsAreShownOnTheMainThread)
{
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([this, i] { toasts.showInfo(QStringLiteral("Vlákno %1").arg(i), QString()); });
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(toasts.toastWindow(), nullptr) << "the work waits for the main thread";
    env.advance(10);
    ToastWindow* toast = toasts.toastWindow();
    ASSERT_TRUE(toast);
    EXPECT_EQ(toast->thread(), QThread::currentThread());
    env.advance(300);
    int visible = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        visible += qobject_cast<ToastWindow*>(w) && w->isVisible() ? 1 : 0;
    EXPECT_EQ(visible, 1);
}

TEST_F(ToastTest, ReducedMotionShowsAndHidesWithoutSlideOrFade)
{
    env.desktop.reduceMotion = true;
    toasts.showSuccess(QStringLiteral("Hotovo"), QString());
    VirtualClock::settle();
    ToastWindow* toast = toasts.toastWindow();
    EXPECT_EQ(toast->pos(), QPoint(1540, 20));
    EXPECT_DOUBLE_EQ(toast->fadeOpacity(), 1.0);
    env.advance(3000);
    EXPECT_FALSE(toast->isVisible());
}

TEST_F(ToastTest, ToastsNeverTakeFocusOrClicksAndShowTextsVerbatim)
{
    toasts.showError(QStringLiteral("<b>Tučně</b> & co"), QStringLiteral("<i>kurzíva</i>"));
    VirtualClock::settle();
    ToastWindow* toast = toasts.toastWindow();
    EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(toast->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(toast->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_EQ(toast->noticeCard()->title(), QStringLiteral("<b>Tučně</b> & co"));
    EXPECT_EQ(toast->noticeCard()->message(), QStringLiteral("<i>kurzíva</i>"));
    for (QLabel* label : toast->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    EXPECT_EQ(toast->accessibleName(), QStringLiteral("<b>Tučně</b> & co. <i>kurzíva</i>"));
}

TEST_F(ToastTest, WithoutACompositorTheWindowIsShapedToAnOpaqueCard)
{
    env.desktop.compositor = false;
    toasts.showInfo(QStringLiteral("Bez kompozitoru"), QStringLiteral("Neprůhledná karta"));
    VirtualClock::settle();
    ToastWindow* toast = toasts.toastWindow();
    EXPECT_FALSE(toast->isTranslucent());
    EXPECT_FALSE(toast->testAttribute(Qt::WA_TranslucentBackground));
    EXPECT_EQ(toast->mask().boundingRect(), QRect(40, 40, 320, 80));
}

TEST_F(ToastTest, OfflineAndOnlineNoticesFlashTheEngineIndicatorWithoutAToast)
{
    IndicatorControl control;
    ScopedInstall<DictationControl> install { control };
    toasts.showOfflineModeNotice();
    toasts.showOnlineModeNotice();
    EXPECT_TRUE(control.calls.isEmpty());
    VirtualClock::settle();
    EXPECT_EQ(control.calls, QStringList({ QStringLiteral("offline"), QStringLiteral("online") }));
    EXPECT_EQ(toasts.toastWindow(), nullptr);
}

} // namespace
} // namespace parlen
