// The feedback windows on a real X server: what the window manager and the
// X server make of them (focus, click-through, compositor detection, clicks
// elsewhere), and screenshots for review.
#include "core/localization/LocalizationManager.h"
#include "core/localization/SystemErrorText.h"
#include "base/Clock.h"
#include "platform/AppShell.h"
#include "platform/DesktopEnvironment.h"
#include "platform/GlobalClickMonitor.h"
#include "platform/X11Connection.h"
#include "ui/feedback/Confetti.h"
#include "ui/feedback/ErrorRecoveryCard.h"
#include "ui/feedback/FeedbackPlacement.h"
#include "ui/feedback/FloatingPreviewWindow.h"
#include "ui/feedback/LivePreview.h"
#include "ui/feedback/StatusOverlay.h"
#include "ui/feedback/ToastWindow.h"
#include "support/FakeLocalWhisperService.h"
#include "support/Wait.h"
#include "support/X11Screenshot.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>

#include <gtest/gtest.h>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

namespace parlen {
namespace {

using test::waitUntil;

// Lets the event loop run for `ms` of real time (windows mapping, painting).
void pause(int ms)
{
    waitUntil([] { return false; }, ms);
}

quint32 activeWindow()
{
    x11::Connection* c = x11::Connection::shared();
    const auto value = c->property(c->root(), c->atom("_NET_ACTIVE_WINDOW"));
    if (!value || value->size() < 4)
        return 0;
    return *reinterpret_cast<const quint32*>(value->constData());
}

void click(QPoint global)
{
    x11::Connection* c = x11::Connection::shared();
    xcb_connection_t* raw = c->raw();
    xcb_test_fake_input(raw, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c->root(), qint16(global.x()),
                        qint16(global.y()), 0);
    xcb_test_fake_input(raw, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(raw, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    c->sync();
}

// A window's rectangle on the screen as the X server has it.
QRect serverGeometry(quint32 window)
{
    x11::Connection* c = x11::Connection::shared();
    xcb_connection_t* raw = c->raw();
    xcb_get_geometry_reply_t* size = xcb_get_geometry_reply(raw, xcb_get_geometry(raw, window), nullptr);
    xcb_translate_coordinates_reply_t* origin = xcb_translate_coordinates_reply(
        raw, xcb_translate_coordinates(raw, window, c->root(), 0, 0), nullptr);
    QRect rect;
    if (size && origin)
        rect = QRect(origin->dst_x, origin->dst_y, size->width, size->height);
    std::free(size);
    std::free(origin);
    return rect;
}

// A window of "another program": it notes the clicks it gets.
class Target : public QWidget {
public:
    Target()
    {
        setWindowTitle(QStringLiteral("target"));
        setGeometry(700, 0, 580, 400);
    }
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent*) override { ++presses; }
};

class X11FeedbackTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(x11::Connection::shared(), nullptr);
        target.show();
        target.activateWindow();
        ASSERT_TRUE(waitUntil([&] { return activeWindow() == target.winId(); })) << "the target could not be activated";
    }

    FakeGlobalClickMonitor unused;
    Target target;
};

TEST_F(X11FeedbackTest, TheCompositorIsTheOwnerOfTheScreensCmSelection)
{
    LinuxDesktopEnvironment desktop;
    EXPECT_FALSE(desktop.hasCompositor()) << "openbox does not composite";

    // Claim the selection as a compositor would.
    std::unique_ptr<x11::Connection> own = x11::Connection::openOwn();
    xcb_connection_t* c = own->raw();
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, own->root(), 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(own->screenNumber());
    xcb_set_selection_owner(c, window, own->atom(name.constData()), XCB_CURRENT_TIME);
    own->sync();
    EXPECT_TRUE(desktop.hasCompositor());
    xcb_destroy_window(c, window);
    own->sync();
    EXPECT_FALSE(desktop.hasCompositor());

    const std::optional<ScreenArea> screen = desktop.pointerScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->geometry, QRect(0, 0, 1280, 800));
}

TEST_F(X11FeedbackTest, AToastTakesNeitherTheFocusNorTheClicks)
{
    FloatingToastManager toasts;
    toasts.showInfo(QStringLiteral("Informace"), QStringLiteral("Kliknutí projdou skrz."));
    ASSERT_TRUE(waitUntil([&] { return toasts.toastWindow() && toasts.toastWindow()->isVisible(); }));
    ToastWindow* toast = toasts.toastWindow();
    ASSERT_TRUE(waitUntil([&] { return toast->fadeOpacity() == 1.0; }));
    pause(200);
    EXPECT_EQ(activeWindow(), target.winId());

    const QRect card = toast->cardRect().translated(toast->pos());
    EXPECT_EQ(card.topLeft(), QPoint(1280 - 20 - 320, 60));
    click(card.center());
    EXPECT_TRUE(waitUntil([&] { return target.presses == 1; })) << "the click reaches the window below";
    EXPECT_EQ(activeWindow(), target.winId());
}

TEST_F(X11FeedbackTest, TheErrorCardIsClickedWithoutActivationAndLeavesOnAClickElsewhere)
{
    FloatingErrorRecoveryPanel card;
    int runs = 0;
    DictationErrorInfo info;
    info.message = QStringLiteral("Přepis selhal.");
    info.recoveryActions = { { QStringLiteral("Zkusit znovu"), QStringLiteral("arrow.clockwise"), [&] { ++runs; } } };

    card.show(info);
    ASSERT_TRUE(waitUntil([&] { return card.panel() && card.panel()->isVisible() && card.panel()->fadeOpacity() == 1.0; }));
    pause(200);
    EXPECT_EQ(activeWindow(), target.winId());
    EXPECT_TRUE(card.isWatchingClicks()) << "XInput 2 is there on Xvfb";

    // A panel, not a window of its own: out of the task bar and the switcher.
    {
        x11::Connection* c = x11::Connection::shared();
        int format = 0;
        const std::optional<QByteArray> states = c->property(quint32(card.panel()->winId()), c->atom("_NET_WM_STATE"), &format);
        ASSERT_TRUE(states && format == 32);
        QList<quint32> atoms;
        for (qsizetype i = 0; i + 4 <= states->size(); i += 4)
            atoms << *reinterpret_cast<const quint32*>(states->constData() + i);
        EXPECT_TRUE(atoms.contains(c->atom("_NET_WM_STATE_SKIP_TASKBAR")));
        EXPECT_TRUE(atoms.contains(c->atom("_NET_WM_STATE_SKIP_PAGER")));
        EXPECT_TRUE(atoms.contains(c->atom("_NET_WM_STATE_ABOVE"))) << "the states Qt sets stay";
    }

    RecoveryButton* button = card.view()->buttons().front();
    click(button->mapToGlobal(button->rect().center()));
    EXPECT_TRUE(waitUntil([&] { return runs == 1; }));
    EXPECT_TRUE(waitUntil([&] { return card.panel() == nullptr; }));
    EXPECT_EQ(activeWindow(), target.winId());
    EXPECT_EQ(target.presses, 0);

    card.show(info);
    ASSERT_TRUE(waitUntil([&] { return card.panel() && card.panel()->isVisible(); }));
    pause(200);
    click(QPoint(100, 700));
    EXPECT_TRUE(waitUntil([&] { return card.panel() == nullptr; })) << "a click elsewhere dismisses the card";
    EXPECT_EQ(runs, 1);
}

// Without a compositor the card's window is the card alone; a download that
// starts or ends under it refits it the same way, so the window stays the
// card (no black room around it) and a click just beside the card is judged
// a click elsewhere.
TEST_F(X11FeedbackTest, ADownloadUnderTheErrorCardKeepsItsWindowTheCardAndClicksCountWhereTheyLand)
{
    ASSERT_FALSE(DesktopEnvironment::shared().hasCompositor());
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    test::FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    FloatingErrorRecoveryPanel card;
    card.show(DictationErrorInfo::modelNotDownloaded());
    clock.advance(Milliseconds(1000)); // its entrance
    ASSERT_TRUE(card.panel());
    FloatingWindow* window = card.panel();
    ASSERT_TRUE(waitUntil([&] { return window->isVisible(); }));
    const auto cardOnScreen = [&] { return QRect(card.view()->mapToGlobal(QPoint(0, 0)), card.view()->size()); };
    // Qt takes a move or a resize at once; where the window is on the screen
    // comes back later, from the X server through the window manager (on a
    // busy machine the last steps of the entrance may still be on their way).
    // The window is the card once the two agree.
    const auto windowIsTheCard = [&] { return window->geometry() == cardOnScreen(); };
    EXPECT_TRUE(waitUntil(windowIsTheCard));
    EXPECT_EQ(window->geometry(), cardOnScreen());
    const int right = cardOnScreen().right();

    for (const bool downloading : { true, false }) {
        SCOPED_TRACE(downloading ? "the download starts" : "the download ends");
        whisper.setDownloadingModel(downloading ? std::optional(WhisperModelSize(WhisperModelSize::small)) : std::nullopt);
        whisper.setDownloadProgress(downloading ? 0.426 : 0.0);
        ASSERT_EQ(card.view()->downloadProgress()->isVisible(), downloading);
        EXPECT_EQ(card.view()->pos(), QPoint(0, 0));
        EXPECT_TRUE(waitUntil([&] { return windowIsTheCard() && cardOnScreen().right() == right; }));
        EXPECT_EQ(window->geometry(), cardOnScreen());
        EXPECT_EQ(cardOnScreen().right(), right);
        EXPECT_EQ(shownErrorCardArea(), cardOnScreen());
    }
    // The X server has the window where the program put it.
    ASSERT_TRUE(waitUntil([&] { return serverGeometry(quint32(window->winId())) == cardOnScreen(); }));

    // A click just beside the card is on the desktop, not on a window of the
    // program (the target would count as one): the card leaves.
    RecoveryButton* download = card.view()->buttons().value(0);
    ASSERT_TRUE(download && download->isVisible());
    target.hide();
    const QPoint beside = cardOnScreen().bottomLeft() + QPoint(12, 12);
    ASSERT_TRUE(waitUntil([&] { return QApplication::topLevelAt(beside) == nullptr; }));
    click(beside);
    EXPECT_TRUE(waitUntil([&] { return !card.isWatchingClicks(); })) << "the click beside the card dismisses it";
    EXPECT_TRUE(whisper.downloads.isEmpty());
    card.dismiss(false);
}

// ---- what a screenshot shows without a compositor ----

// The desktop in one grey, so that black in a window's area is the window's
// own; the server's own background comes back at the end.
class GreyDesktop {
public:
    static constexpr QRgb grey = 0xff808080;
    GreyDesktop() { setBackground(XCB_CW_BACK_PIXEL, grey & 0xffffff); }
    ~GreyDesktop() { setBackground(XCB_CW_BACK_PIXMAP, XCB_BACK_PIXMAP_NONE); }

private:
    static void setBackground(quint32 attribute, quint32 value)
    {
        x11::Connection* c = x11::Connection::shared();
        xcb_change_window_attributes(c->raw(), c->root(), attribute, &value);
        xcb_clear_area(c->raw(), 0, c->root(), 0, 0, 0, 0);
        c->sync();
    }
};

// The screen as the X server composes it (the root window's pixels).
QImage serverPicture()
{
    x11::Connection* c = x11::Connection::shared();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c->raw())).data;
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    xcb_get_image_reply_t* reply = xcb_get_image_reply(
        c->raw(), xcb_get_image(c->raw(), XCB_IMAGE_FORMAT_Z_PIXMAP, c->root(), 0, 0, quint16(width), quint16(height), ~0u),
        nullptr);
    if (!reply)
        return {};
    QImage picture;
    if (xcb_get_image_data_length(reply) >= width * height * 4)
        picture = QImage(xcb_get_image_data(reply), width, height, width * 4, QImage::Format_RGB32).copy();
    std::free(reply);
    return picture;
}

// The share of pure black pixels in `area` of `picture`.
double blackShare(const QImage& picture, const QRect& area)
{
    int black = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            black += (picture.pixel(x, y) & 0xffffff) == 0;
    return double(black) / (area.width() * area.height());
}

// Without a compositor (openbox alone) neither the live preview nor the error
// card shows black, neither on the screen nor in a screenshot (which reads
// the screen otherwise, see support/X11Screenshot.h).
TEST_F(X11FeedbackTest, WithoutACompositorNoBlackShowsAroundThePreviewOrTheErrorCard)
{
    ASSERT_FALSE(DesktopEnvironment::shared().hasCompositor());
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    GreyDesktop desktop;
    // Both windows come over the target, a window of this program too (as
    // the settings window can be), painted in the desktop's grey.
    QPalette palette = target.palette();
    palette.setColor(QPalette::Window, QColor::fromRgb(GreyDesktop::grey));
    target.setPalette(palette);
    target.setAutoFillBackground(true);
    const QPoint targetCentre = target.mapToGlobal(target.rect().center());
    ASSERT_TRUE(waitUntil([&] {
        const QImage picture = serverPicture();
        return picture.rect().contains(targetCentre) && picture.pixel(targetCentre) == GreyDesktop::grey;
    }));
    x11::Connection* c = x11::Connection::shared();
    xcb_test_fake_input(c->raw(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, c->root(), qint16(targetCentre.x()),
                        qint16(targetCentre.y() + 100), 0);
    c->sync();

    // The window's area on the screen, once its card shows there.
    const auto shownArea = [&](FloatingWindow* window) -> QRect {
        const QPoint centre = window->mapToGlobal(window->cardRect().center());
        QRect area;
        const bool painted = waitUntil([&] {
            const QImage picture = serverPicture();
            area = window->geometry() & picture.rect();
            return area.contains(centre) && picture.pixel(centre) != GreyDesktop::grey;
        });
        return painted ? area : QRect();
    };
    const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    const auto expectNoBlack = [&](const QRect& area, const QString& name) {
        ASSERT_TRUE(area.isValid());
        // A busy machine can show the window before all of it is painted: a
        // black margin stays, an unfinished paint does not.
        QImage server, taken;
        waitUntil([&] {
            server = serverPicture();
            taken = test::screenshot();
            return !taken.isNull() && blackShare(server, area) < 0.02 && blackShare(taken, area) < 0.02;
        });
        ASSERT_FALSE(taken.isNull()) << "is xwd installed (scripts/setup-deps.sh)?";
        if (!folder.isEmpty()) {
            QDir().mkpath(folder);
            const QRect around = area.adjusted(-20, -20, 20, 20) & taken.rect();
            server.copy(around).save(QStringLiteral("%1/x-server-%2.png").arg(folder, name));
            taken.copy(around).save(QStringLiteral("%1/x-screenshot-%2.png").arg(folder, name));
        }
        EXPECT_LT(blackShare(server, area), 0.02) << "on the screen";
        EXPECT_LT(blackShare(taken, area), 0.02) << "in a screenshot";
    };

    LiveTextSources services;
    services.soniox = { true, false, QStringLiteral("Dobrý den") };
    LivePreviewSources sources;
    sources.read = [&] { return services; };
    sources.offline = [] { return false; };
    sources.listening = [] { return true; };
    sources.subscribe = [](QObject*, std::function<void()>) { return QList<QMetaObject::Connection>(); };
    {
        SCOPED_TRACE("the live preview");
        LiveRealtimePreviewController preview(sources);
        preview.show(RealtimePreviewMode::dictation);
        expectNoBlack(shownArea(preview.window()), QStringLiteral("preview"));
        preview.hide();
    }
    {
        SCOPED_TRACE("the error card");
        FloatingErrorRecoveryPanel card;
        card.show(DictationErrorInfo::apiKeyMissing());
        clock.advance(Milliseconds(1000)); // its entrance
        ASSERT_TRUE(card.panel());
        expectNoBlack(shownArea(card.panel()), QStringLiteral("error-card"));
        card.dismiss(false);
    }
}

// ---- screenshots ----

QImage backdrop(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    QLinearGradient g(0, 0, size.width(), size.height());
    g.setColorAt(0, QColor(70, 110, 160));
    g.setColorAt(1, QColor(200, 150, 110));
    p.fillRect(image.rect(), g);
    p.setPen(QColor(255, 255, 255, 90));
    for (int x = 0; x < size.width(); x += 40)
        p.drawLine(x, 0, x, size.height());
    return image;
}

// The window as the desktop shows it: translucent windows over the backdrop,
// opaque ones cut to their shape.
void paintWindow(QPainter& painter, QWidget* window, QPoint at)
{
    const QPixmap pixmap = window->grab();
    painter.save();
    if (!window->mask().isEmpty())
        painter.setClipRegion(window->mask().translated(at));
    painter.drawPixmap(at, pixmap);
    painter.restore();
}

struct Sheet {
    QImage image;
    QPainter painter;
    int y = 10;
    explicit Sheet(QSize size) : image(backdrop(size)), painter(&image) { }
    void add(QWidget* window)
    {
        window->ensurePolished();
        paintWindow(painter, window, QPoint(10, y));
        y += window->height() + 4;
    }
};

TEST_F(X11FeedbackTest, Screenshots)
{
    const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    if (folder.isEmpty())
        GTEST_SKIP() << "PARLEN_SCREENSHOT_DIR is not set";
    QDir().mkpath(folder);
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
                ScopedInstall<DesktopEnvironment> install { desktop };
                const QString name = QStringLiteral("%1/%2-%3-%4").arg(folder, lang,
                                                                         dark ? QStringLiteral("dark") : QStringLiteral("light"),
                                                                         compositor ? QStringLiteral("translucent")
                                                                                    : QStringLiteral("opaque"));
                auto L = [&](LocalizedString key) { return localization.text(key); };
                {
                    Sheet sheet(QSize(420, 4430));
                    ToastWindow success(ToastType::success, L(LocalizedString::backupSuccess),
                                        QStringLiteral("Parlen-2025-03-01.json"), 3);
                    ToastWindow error(ToastType::error, L(LocalizedString::errorApiKeyMissing),
                                      L(LocalizedString::errorSonioxKeyRequired), 4);
                    ToastWindow info(ToastType::info, L(LocalizedString::noTranscripts), L(LocalizedString::historyEmpty), 3);
                    ToastWindow warning(ToastType::warning, L(LocalizedString::styleNotApplied),
                                        QStringLiteral("The model answered with an empty text, so the original was kept as it was."), 3);
                    ToastWindow titleOnly(ToastType::info, L(LocalizedString::switchedToOfflineMode), QString(), 3);
                    // A rewrite whose key the keyring would not give: after a dictation, and in command mode.
                    ToastWindow rewriteLocked(ToastType::info, L(LocalizedString::styleNotApplied),
                                              L(LocalizedString::rewriteKeyLocked).arg(QStringLiteral("Claude")), 3);
                    ToastWindow commandLocked(ToastType::error, L(LocalizedString::errorKeyringLocked),
                                              L(LocalizedString::errorKeyringLockedMessage).arg(QStringLiteral("OpenAI")), 4);
                    // A command typed into while its key was held.
                    ToastWindow commandTyped(ToastType::info, L(LocalizedString::commandKeyTypingTitle),
                                             L(LocalizedString::commandKeyTypingMessage), 3);
                    MilestoneToastWindow milestone(L(LocalizedString::milestoneAchieved),
                                                   L(LocalizedString::milestoneWords).arg(QStringLiteral("10 000")));
                    // Failures told with a reason of their own.
                    ToastWindow runner(ToastType::info, L(LocalizedString::errorInstallLlamaCpp),
                                       L(LocalizedString::llamaCliNotInArchive), 3);
                    ToastWindow backup(ToastType::error, L(LocalizedString::backupSaveFailed),
                                       asSentence(L(LocalizedString::fileReasonDiskFull)), 4);
                    ToastWindow history(ToastType::error, L(LocalizedString::error),
                                        L(LocalizedString::historySaveFailed).arg(L(LocalizedString::fileReasonReadOnly)), 4);
                    ToastWindow keyring(ToastType::error, L(LocalizedString::error), L(LocalizedString::historyKeyringLocked), 4);
                    ToastWindow notKept(ToastType::error, L(LocalizedString::error),
                                        L(LocalizedString::historyKeyringLockedNotKept), 4);
                    ToastWindow readFailed(ToastType::error, L(LocalizedString::error),
                                           L(LocalizedString::historyReadFailed).arg(L(LocalizedString::fileReasonOther)), 4);
                    ToastWindow readFailedNotKept(
                        ToastType::error, L(LocalizedString::error),
                        L(LocalizedString::historyReadFailedNotKept).arg(L(LocalizedString::fileReasonDenied)), 4);
                    ToastWindow unopened(ToastType::error, L(LocalizedString::historyKeptUnopenedTitle),
                                         L(LocalizedString::historyKeptUnopenedOne).arg(QStringLiteral("~/.local/share/Parlen")),
                                         4);
                    ToastWindow unopenedSeveral(
                        ToastType::error, L(LocalizedString::historyKeptUnopenedTitle),
                        L(LocalizedString::historyKeptUnopenedSeveral).arg(QStringLiteral("~/.local/share/Parlen")), 4);
                    const QStringList unsaved { L(LocalizedString::diskFullHistory), L(LocalizedString::diskFullSettings),
                                                L(LocalizedString::diskFullBackup) };
                    ToastWindow diskFull(ToastType::error, L(LocalizedString::diskFullTitle),
                                         L(LocalizedString::diskFullNotSaved).arg(unsaved.join(QStringLiteral(", "))), 4);
                    ToastWindow diskFullOne(ToastType::error, L(LocalizedString::diskFullTitle),
                                            L(LocalizedString::diskFullNotSaved).arg(L(LocalizedString::diskFullKeptRecords)), 4);
                    ToastWindow diskFullRecording(ToastType::error, L(LocalizedString::diskFullTitle),
                                                  L(LocalizedString::diskFullNotSaved).arg(L(LocalizedString::diskFullRecording)), 4);
                    ToastWindow undecodable(
                        ToastType::error, L(LocalizedString::error),
                        L(LocalizedString::historyUndecodableNotCopied), 4);
                    ToastWindow notSaved(
                        ToastType::error, L(LocalizedString::notSavedTitle),
                        L(LocalizedString::notSavedMessage)
                            .arg(QStringLiteral("%1, %2 (%3)")
                                     .arg(L(LocalizedString::diskFullSettings), L(LocalizedString::diskFullBackup),
                                          L(LocalizedString::fileReasonInputOutput))),
                        4);
                    ToastWindow settingsUnreadable(ToastType::error, L(LocalizedString::settingsUnreadableTitle),
                                                   L(LocalizedString::settingsUnreadableMessage)
                                                       .arg(QStringLiteral("Parlen.conf"), L(LocalizedString::fileReasonInputOutput)),
                                                   4);
                    // A realtime dictation's text comes from its recording.
                    ToastWindow fromRecording(
                        ToastType::info, L(LocalizedString::streamingTranscribedFromRecording),
                        L(LocalizedString::streamingTranscribedFromRecordingReason).arg(QStringLiteral("Soniox")), 3);
                    ToastWindow recordsOn(ToastType::info, L(LocalizedString::streamingRecordsOn),
                                          L(LocalizedString::streamingRecordsOnReason).arg(QStringLiteral("OpenAI")), 3);
                    for (QWidget* w : std::initializer_list<QWidget*> {
                             &success,           &error,           &info,          &warning,
                             &titleOnly,         &rewriteLocked,   &commandLocked, &commandTyped,
                             &milestone,         &runner,          &backup,        &history,
                             &keyring,           &notKept,         &readFailed,    &readFailedNotKept,
                             &unopened,          &unopenedSeveral, &diskFull,      &diskFullOne,
                             &diskFullRecording, &undecodable,     &notSaved,      &settingsUnreadable, &fromRecording,    &recordsOn })
                        sheet.add(w);
                    sheet.painter.end();
                    sheet.image.save(name + QStringLiteral("-toasts.png"));
                }
                {
                    Sheet sheet(QSize(560, 2600));
                    test::FakeLocalWhisperService whisper;
                    ScopedInstall<LocalWhisperService> installWhisper { whisper };
                    FloatingErrorRecoveryPanel card;
                    auto shoot = [&](const DictationErrorInfo& info) {
                        card.show(info);
                        waitUntil([&] { return card.panel()->fadeOpacity() == 1.0; }, 2000);
                        pause(400);
                        sheet.add(card.panel());
                    };
                    shoot(DictationErrorInfo::apiKeyMissing());
                    shoot(DictationErrorInfo::streamingFailed(
                        QStringLiteral("The connection to the transcription service was lost and could not be restored "
                                       "after three attempts; what was said so far is kept in the history.")));
                    // The model offered; the card refitted while it is up, as a
                    // download starts and ends under it; then the cards shown
                    // while a download runs.
                    shoot(DictationErrorInfo::modelNotDownloaded());
                    for (const bool downloading : { true, false }) {
                        whisper.setDownloadingModel(downloading ? std::optional(WhisperModelSize::recommendedForThisMachine())
                                                                : std::nullopt);
                        whisper.setDownloadProgress(downloading ? 0.426 : 0.0);
                        pause(400);
                        sheet.add(card.panel());
                    }
                    shoot(DictationErrorInfo::voiceActivationModelNotDownloaded());
                    shoot(DictationErrorInfo::voiceActivationStopped(false));
                    shoot(DictationErrorInfo::voiceActivationStopped(true));
                    shoot(DictationErrorInfo::nothingToDictateWith(TranscriptionMode::soniox));
                    shoot(DictationErrorInfo::keyringLocked(TranscriptionMode::soniox));
                    shoot(DictationErrorInfo::partOfSpeechMissing(QStringLiteral("Soniox")));
                    // A dictation typed into while the key was held: kept, not pasted.
                    shoot(DictationErrorInfo::textKeptNotPasted(QStringLiteral("Dobrý den")));
                    whisper.setDownloadingModel(WhisperModelSize::recommendedForThisMachine());
                    whisper.setDownloadProgress(0.426);
                    shoot(DictationErrorInfo::modelNotDownloaded());
                    shoot(DictationErrorInfo::nothingToDictateWith(TranscriptionMode::soniox));
                    card.dismiss(false);
                    sheet.painter.end();
                    sheet.image.save(name + QStringLiteral("-error-card.png"));
                }
                {
                    Sheet sheet(QSize(400, 1100));
                    auto shoot = [&](DictationStatus status) {
                        FloatingPreviewWindow window(status);
                        pause(350);
                        sheet.add(&window);
                    };
                    DictationStatus s;
                    for (const DictationState state : { DictationState::recording, DictationState::success,
                                                        DictationState::commandWaiting, DictationState::commandRecording }) {
                        s.state = state;
                        shoot(s);
                    }
                    s.state = DictationState::processing;
                    s.processingStepType = ProcessingStepType::transcribing;
                    shoot(s);
                    s.processingStepType = ProcessingStepType::modifying;
                    s.currentTranscription = QStringLiteral("Dobrý den, posílám vám podklady k zítřejší schůzce a prosím o "
                                                            "krátké potvrzení, že vám termín v deset hodin vyhovuje.");
                    shoot(s);
                    s = DictationStatus();
                    s.state = DictationState::error;
                    s.errorMessage = L(LocalizedString::errorSonioxKeyRequired);
                    shoot(s);
                    s.state = DictationState::loading;
                    s.loadingMessage = L(LocalizedString::loading);
                    shoot(s);
                    sheet.painter.end();
                    sheet.image.save(name + QStringLiteral("-status.png"));
                }
                {
                    // The live preview in each mode, and a long text showing its end.
                    Sheet sheet(QSize(500, 1400));
                    LiveTextSources services;
                    bool offline = false;
                    LivePreviewSources sources;
                    sources.read = [&] { return services; };
                    sources.offline = [&] { return offline; };
                    sources.listening = [] { return true; };
                    sources.subscribe = [](QObject*, std::function<void()>) { return QList<QMetaObject::Connection>(); };
                    LiveRealtimePreviewController preview(sources);
                    auto shoot = [&] {
                        preview.updateLiveText();
                        pause(150);
                        sheet.add(preview.window());
                    };
                    services.soniox = { true, false, QStringLiteral("Dobrý den, posílám vám podklady k zítřejší schůzce a prosím o "
                                                                    "krátké potvrzení ...") };
                    preview.show(RealtimePreviewMode::dictation);
                    shoot();
                    QString longText;
                    for (int i = 0; longText.size() < 10050; ++i)
                        longText += QStringLiteral("a pak jsme šli dál po cestě číslo %1, ").arg(i);
                    services.soniox.partialText = longText + QStringLiteral("až jsme došli na konec.");
                    shoot();
                    preview.switchToProcessing(std::nullopt, QStringLiteral("E-mail"));
                    shoot();
                    preview.hide();
                    services.soniox = { true, false, QStringLiteral("přepiš to formálněji") };
                    preview.show(RealtimePreviewMode::command);
                    shoot();
                    preview.switchToProcessing(QStringLiteral("přepiš to formálněji"), QString::fromLatin1(commandModeStyleName));
                    shoot();
                    preview.hide();
                    services = LiveTextSources();
                    offline = true;
                    preview.show(RealtimePreviewMode::dictation);
                    shoot();
                    preview.hide();
                    sheet.painter.end();
                    sheet.image.save(name + QStringLiteral("-preview.png"));
                }
                {
                    // The status overlay's capsule in every state.
                    Sheet sheet(QSize(560, 1000));
                    OverlayStatus status;
                    status.presetChangedName = QStringLiteral("E-mail");
                    status.modelChangedName = QStringLiteral("OpenAI Realtime");
                    status.offlineModelChangedName = L(LocalizedString::whisperTurboName);
                    status.errorMessage = L(LocalizedString::errorSonioxKeyRequired);
                    RecordingOverlayController::Engine engine;
                    engine.read = [&] { return status; };
                    engine.subscribe = [](QObject*, std::function<void()>) { return QMetaObject::Connection(); };
                    for (int i = 1; i < 14; ++i) {
                        status.state = DictationState(i);
                        RecordingOverlayController overlay(engine);
                        overlay.setup();
                        overlay.handleStateChange(status.state);
                        pause(isNoticeState(status.state) ? 300 : 50);
                        sheet.add(overlay.window());
                    }
                    sheet.painter.end();
                    sheet.image.save(name + QStringLiteral("-overlay.png"));
                }
                if (compositor) {
                    // The confetti: its first frame (just above the edge) and after 60 steps.
                    ConfettiView view(QSizeF(640, 400));
                    view.resize(640, 400);
                    view.simulation().start();
                    QImage frames = backdrop(QSize(640, 800));
                    QPainter p(&frames);
                    for (int step = 0; step <= 60; ++step) {
                        if (step == 0 || step == 60) {
                            p.save();
                            p.translate(0, step == 0 ? 20 : 400); // the first frame shifted into sight
                            ConfettiSimulation::paint(p, view.simulation().particles());
                            p.restore();
                        }
                        view.simulation().step();
                    }
                    p.end();
                    frames.save(name + QStringLiteral("-confetti.png"));
                }
            }
        }
    }
    // What the X server really shows without a compositor.
    AppShell::shared().setAppearance(AppShell::Appearance::light);
    FloatingToastManager toasts;
    toasts.showError(localization.text(LocalizedString::errorApiKeyMissing),
                     localization.text(LocalizedString::errorSonioxKeyRequired));
    FloatingErrorRecoveryPanel card;
    card.show(DictationErrorInfo::apiKeyMissing());
    waitUntil([&] { return toasts.toastWindow() && toasts.toastWindow()->fadeOpacity() == 1.0; });
    pause(500);
    QGuiApplication::primaryScreen()->grabWindow(0).save(folder + QStringLiteral("/x-server-screen.png"));
}

} // namespace
} // namespace parlen
