#include "ui/feedback/ErrorRecoveryCard.h"

#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "support/FakeLocalWhisperService.h"
#include "support/InterfaceLanguage.h"
#include "transcription/ModelSizeText.h"
#include "ui/feedback/FeedbackPlacement.h"
#include "ui/feedback/FeedbackTestSupport.h"
#include "ui/feedback/FeedbackText.h"
#include "ui/feedback/ToastWindow.h"


namespace parlen {
namespace {

class ErrorRecoveryCardTest : public ::testing::Test {
protected:
    // An error whose actions note their runs, and whether the card had
    // started to fade when they ran.
    DictationErrorInfo error(int actions, const QString& message = QStringLiteral("Chybí klíč API."))
    {
        DictationErrorInfo info;
        info.type = DictationErrorType::noAPIKey;
        info.title = QStringLiteral("Chyba");
        info.message = message;
        for (int i = 0; i < actions; ++i) {
            info.recoveryActions.append({ QStringLiteral("Akce %1").arg(i + 1), QStringLiteral("gear"), [this, i] {
                                              runs << i;
                                              fadingWhenRun << (card.panel() && card.panel()->fadeOpacity() == 1.0
                                                                && !card.isTimerArmed());
                                          } });
        }
        return info;
    }

    test::FeedbackEnvironment env;
    FloatingErrorRecoveryPanel card;
    QList<int> runs;
    QList<bool> fadingWhenRun;
};

TEST_F(ErrorRecoveryCardTest, AToastNeverCoversTheCard)
{
    card.show(error(2));
    env.advance(1000);
    ASSERT_TRUE(card.panel() && card.view());
    const QRect cardArea(card.view()->mapToGlobal(QPoint()), card.view()->size());
    FloatingToastManager toasts;
    toasts.showInfo(QStringLiteral("Přepnuto do režimu offline"), QStringLiteral("Zpráva"));
    env.advance(1000);
    ToastWindow* toast = toasts.toastWindow();
    ASSERT_TRUE(toast);
    const QRect toastCard = toast->cardRect().translated(toast->pos());
    EXPECT_FALSE(toastCard.intersects(cardArea)) << "the toast goes below the card";
    EXPECT_GT(toastCard.top(), cardArea.bottom());

    // With the card gone a toast takes its usual place again.
    card.dismiss(false);
    toasts.showInfo(QStringLiteral("Jen titulek"), QString());
    env.advance(1000);
    EXPECT_EQ(toasts.toastWindow()->pos(), QPoint(1540, 20));
}

TEST_F(ErrorRecoveryCardTest, AnErrorWithoutActionsChangesNothing)
{
    card.show(error(0));
    EXPECT_EQ(card.panel(), nullptr);

    card.show(error(1));
    FloatingWindow* shown = card.panel();
    card.show(error(0));
    EXPECT_EQ(card.panel(), shown);
    EXPECT_TRUE(card.isTimerArmed());
    EXPECT_TRUE(card.isWatchingClicks());
}

TEST_F(ErrorRecoveryCardTest, OnlyTheFirstTwoActionsBecomeButtonsInOrder)
{
    card.show(error(3));
    ASSERT_TRUE(card.view());
    const QList<RecoveryButton*> buttons = card.view()->buttons();
    ASSERT_EQ(buttons.size(), 2);
    EXPECT_EQ(buttons[0]->text(), QStringLiteral("Akce 1"));
    EXPECT_EQ(buttons[1]->text(), QStringLiteral("Akce 2"));
    EXPECT_EQ(buttons[0]->focusPolicy(), Qt::NoFocus);
}

TEST_F(ErrorRecoveryCardTest, TheCardSitsTopRightInsideItsMarginAndSlidesIn)
{
    // The margin is room for the shadow, which only a compositor shows; the
    // card's place is the same either way.
    for (const bool compositor : { true, false }) {
        SCOPED_TRACE(compositor);
        env.desktop.compositor = compositor;
        const int margin = compositor ? 40 : 0;
        card.show(error(2));
        FloatingWindow* panel = card.panel();
        const QSize fitting = card.view()->size();
        EXPECT_EQ(panel->size(), fitting + QSize(2 * margin, 2 * margin));
        EXPECT_EQ(panel->cardRect(), QRect(QPoint(margin, margin), fitting));
        const QPoint target(1920 - 20 - fitting.width() - margin, 60 - margin);
        EXPECT_EQ(panel->pos(), target - QPoint(0, 6));
        EXPECT_FALSE(panel->windowFlags().testFlag(Qt::WindowTransparentForInput));
        EXPECT_TRUE(panel->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
        EXPECT_TRUE(panel->testAttribute(Qt::WA_ShowWithoutActivating));
        env.advance(260);
        EXPECT_EQ(panel->pos(), target);
        EXPECT_DOUBLE_EQ(panel->fadeOpacity(), 1.0);
        card.dismiss(false);
        env.advance(0);
    }
}

TEST_F(ErrorRecoveryCardTest, APressedButtonStartsTheFadeThenRunsItsActionAtOnce)
{
    card.show(error(2));
    env.advance(300);
    QPointer<FloatingWindow> panel = card.panel();
    card.view()->buttons()[1]->click();
    EXPECT_EQ(runs, QList<int>({ 1 }));
    EXPECT_EQ(fadingWhenRun, QList<bool>({ true }));
    EXPECT_FALSE(card.isTimerArmed());
    EXPECT_FALSE(card.isWatchingClicks());
    EXPECT_EQ(card.panel(), panel) << "still the fading card";
    env.advance(160);
    EXPECT_EQ(card.panel(), nullptr);
    EXPECT_TRUE(panel.isNull());
}

TEST_F(ErrorRecoveryCardTest, WhileTheModelDownloadsTheCardShowsItsProgressInsteadOfOfferingIt)
{
    test::FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    card.show(DictationErrorInfo::modelNotDownloaded());
    env.advance(300);
    ASSERT_TRUE(card.view() && card.view()->downloadProgress());
    RecoveryButton* download = card.view()->buttons().value(0);
    ASSERT_TRUE(download);
    EXPECT_TRUE(download->isVisible());
    EXPECT_FALSE(card.view()->downloadProgress()->isVisible());

    // A download starts from the Models page while the card is up: the card
    // follows it and keeps its right edge.
    const int right = card.panel()->geometry().right();
    whisper.setDownloadingModel(WhisperModelSize::small);
    whisper.setDownloadProgress(0.426);
    const QString progress = L(LocalizedString::offlineModelDownloadProgress)
                                 .arg(WhisperModelSize(WhisperModelSize::small).displayName(), QStringLiteral("42%"));
    EXPECT_FALSE(download->isVisible());
    EXPECT_TRUE(card.view()->downloadProgress()->isVisible());
    EXPECT_EQ(card.view()->downloadProgressLabel()->text(), progress);
    EXPECT_EQ(card.panel()->geometry().right(), right);
    EXPECT_EQ(card.panel()->cardRect(), QRect(QPoint(40, 40), card.view()->size()));

    // Shown while the download runs, neither card offers a second one; the
    // other way out stays.
    for (const DictationErrorInfo& info :
         { DictationErrorInfo::modelNotDownloaded(), DictationErrorInfo::nothingToDictateWith(TranscriptionMode::soniox) }) {
        card.show(info);
        env.advance(300);
        const QList<RecoveryButton*> buttons = card.view()->buttons();
        ASSERT_EQ(buttons.size(), info.recoveryActions.size());
        for (int i = 0; i < buttons.size(); ++i)
            EXPECT_EQ(buttons[i]->isVisible(), !info.recoveryActions[i].startsModelDownload) << buttons[i]->text().toStdString();
        EXPECT_TRUE(card.view()->downloadProgress()->isVisible());
        EXPECT_EQ(card.view()->downloadProgressLabel()->text(), progress);
    }
    EXPECT_TRUE(whisper.downloads.isEmpty());

    // A card without a download button has no progress either.
    card.show(error(1));
    EXPECT_EQ(card.view()->downloadProgress(), nullptr);
}

// Voice activation switched on without a model gets the offline switch's
// card, saying what the model is for, in the interface language.
TEST_F(ErrorRecoveryCardTest, VoiceActivationOffersTheModelOnTheSameCard)
{
    test::FakeLocalWhisperService whisper;
    ScopedInstall<LocalWhisperService> installWhisper { whisper };
    const WhisperModelSize model = WhisperModelSize::recommendedForThisMachine();
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        const DictationErrorInfo offline = DictationErrorInfo::modelNotDownloaded();
        const DictationErrorInfo voice = DictationErrorInfo::voiceActivationModelNotDownloaded();
        EXPECT_EQ(voice.message, L(LocalizedString::voiceActivationModelOffer).arg(model.displayName(), whisperModelSizeText(model)));
        EXPECT_NE(voice.message, offline.message);
        EXPECT_EQ(voice.type, offline.type);
        EXPECT_EQ(voice.title, offline.title);
        ASSERT_EQ(voice.recoveryActions.size(), 1);
        EXPECT_EQ(voice.recoveryActions[0].title, offline.recoveryActions[0].title);
        EXPECT_TRUE(voice.recoveryActions[0].startsModelDownload);

        card.show(voice);
        env.advance(300);
        ASSERT_TRUE(card.view());
        EXPECT_EQ(card.view()->messageLabel()->text(), voice.message);
        ASSERT_EQ(card.view()->buttons().size(), 1);
        EXPECT_EQ(card.view()->buttons()[0]->text(), L(LocalizedString::errorDownloadModel));
        EXPECT_TRUE(card.view()->buttons()[0]->isVisible());
        // While a download runs the card shows its progress instead.
        whisper.setDownloadingModel(model);
        EXPECT_FALSE(card.view()->buttons()[0]->isVisible());
        EXPECT_TRUE(card.view()->downloadProgress()->isVisible());
        whisper.setDownloadingModel(std::nullopt);
        card.dismiss(false);
        env.advance(300);
    }
}

// Voice activation that gave up listening is told on the card too, by what
// failed, with a button that starts listening again.
TEST_F(ErrorRecoveryCardTest, VoiceActivationThatStoppedListeningIsTold)
{
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        for (const bool modelFailed : { false, true }) {
            card.show(DictationErrorInfo::voiceActivationStopped(modelFailed));
            env.advance(300);
            ASSERT_TRUE(card.view());
            EXPECT_EQ(card.view()->messageLabel()->text(),
                      L(modelFailed ? LocalizedString::voiceActivationStoppedModel
                                    : LocalizedString::voiceActivationStoppedMicrophone));
            ASSERT_EQ(card.view()->buttons().size(), 1);
            EXPECT_EQ(card.view()->buttons()[0]->text(), L(LocalizedString::errorTryAgain));
            card.dismiss(false);
            env.advance(300);
        }
    }
}

// The card of a realtime dictation delivered without part of its speech says
// all it says, in every language of the program, and offers to transcribe
// the recording again.
TEST_F(ErrorRecoveryCardTest, ACardOfSpeechThatMayBeMissingShowsItsWholeMessage)
{
    for (const AppLanguage language : allAppLanguages) {
        SCOPED_TRACE(appLanguageCode(language).toStdString());
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        for (const char* service : { "Soniox", "OpenAI" }) {
            card.show(DictationErrorInfo::partOfSpeechMissing(QLatin1String(service)));
            env.advance(300);
            ASSERT_TRUE(card.view());
            EXPECT_TRUE(card.view()->messageLabel()->showsWholeText()) << card.view()->messageLabel()->text().toStdString();
            ASSERT_EQ(card.view()->buttons().size(), 1);
            EXPECT_EQ(card.view()->buttons()[0]->text(), L(LocalizedString::errorTryAgain));
            card.dismiss(false);
            env.advance(300);
        }
    }
}

// A download that starts or ends while the card is up refits the window with
// the room `show` gave it: the shadow's on a compositor, none without one
// (where room would show as a black frame and take clicks meant for the
// windows beside the card). The right edge stays, and the card's area for
// the other feedback windows follows.
TEST_F(ErrorRecoveryCardTest, ADownloadStartingOrEndingRefitsTheCardWithTheRoomItWasShownWith)
{
    for (const bool compositor : { true, false }) {
        SCOPED_TRACE(compositor ? "compositor" : "no compositor");
        env.desktop.compositor = compositor;
        const int room = compositor ? 40 : 0;
        test::FakeLocalWhisperService whisper;
        ScopedInstall<LocalWhisperService> installWhisper { whisper };
        card.show(DictationErrorInfo::modelNotDownloaded());
        env.advance(300);
        FloatingWindow* panel = card.panel();
        const int right = panel->geometry().right();
        for (const bool downloading : { true, false }) {
            SCOPED_TRACE(downloading ? "the download starts" : "the download ends");
            whisper.setDownloadingModel(downloading ? std::optional(WhisperModelSize(WhisperModelSize::small)) : std::nullopt);
            ASSERT_EQ(card.view()->downloadProgress()->isVisible(), downloading);
            const QSize fitting = card.view()->size();
            EXPECT_EQ(panel->size(), fitting + QSize(2 * room, 2 * room));
            EXPECT_EQ(panel->cardRect(), QRect(QPoint(room, room), fitting));
            EXPECT_EQ(panel->geometry().right(), right);
            EXPECT_EQ(shownErrorCardArea(), QRect(panel->mapToGlobal(QPoint(room, room)), fitting));
        }
        // A click just beside the card is on its shadow's room, or, without
        // one, on the window below: there it dismisses the card.
        const QRect shown(panel->mapToGlobal(QPoint(room, room)), card.view()->size());
        env.clicks.press(shown.topRight() + QPoint(10, 10));
        env.advance(200);
        EXPECT_EQ(card.panel() == nullptr, !compositor);
        card.dismiss(false);
        env.advance(0);
    }
}

TEST_F(ErrorRecoveryCardTest, TheOpenSettingsActionPostsItsNotification)
{
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    QStringList posted;
    QObject::connect(&hub, &NotificationHub::posted, [&](const QString& name, const QVariantMap&) { posted << name; });
    DictationErrorInfo info = error(0);
    info.recoveryActions.append({ QStringLiteral("Otevřít nastavení"), QStringLiteral("gear"),
                                  ErrorRecoveryAction::openSettings() });
    card.show(info);
    card.view()->buttons()[0]->click();
    ASSERT_EQ(posted.size(), 1);
    EXPECT_EQ(posted[0], QStringLiteral("OpenSettings"));
}

TEST_F(ErrorRecoveryCardTest, TheCardLeavesAfterSixSecondsOfItsOwn)
{
    card.show(error(1));
    env.advance(2000);
    QPointer<FloatingWindow> first = card.panel();
    card.show(error(1, QStringLiteral("Druhá chyba")));
    env.advance(0);
    EXPECT_TRUE(first.isNull()) << "replaced at once, without a fade";
    FloatingWindow* second = card.panel();
    EXPECT_EQ(card.view()->messageLabel()->text(), QStringLiteral("Druhá chyba"));
    env.advance(5990);
    EXPECT_EQ(card.panel(), second);
    EXPECT_TRUE(card.isTimerArmed());
    env.advance(20);
    EXPECT_FALSE(card.isTimerArmed());
    env.advance(160);
    EXPECT_EQ(card.panel(), nullptr);
}

TEST_F(ErrorRecoveryCardTest, AClickOutsideDismissesAndOneOnTheCardOrItsMarginDoesNot)
{
    card.show(error(1));
    env.advance(300);
    const QRect frame = card.panel()->frameGeometry();
    env.clicks.press(frame.topLeft() + QPoint(5, 5)); // the transparent margin
    env.clicks.press(frame.center());
    env.advance(200);
    ASSERT_NE(card.panel(), nullptr);
    EXPECT_TRUE(card.isWatchingClicks());

    env.clicks.press(QPoint(100, 500));
    EXPECT_NE(card.panel(), nullptr) << "dismissed from a task of its own";
    env.advance(200);
    EXPECT_EQ(card.panel(), nullptr);
    EXPECT_EQ(env.clicks.liveWatches(), 0);
}

TEST_F(ErrorRecoveryCardTest, WithoutAClickMonitorTheCardStillLeavesByItsTimer)
{
    env.clicks.available = false;
    card.show(error(1));
    EXPECT_FALSE(card.isWatchingClicks());
    env.advance(6200);
    EXPECT_EQ(card.panel(), nullptr);
}

TEST_F(ErrorRecoveryCardTest, AFadeEndingAfterANewCardAppearedLeavesTheNewCard)
{
    card.show(error(1));
    env.advance(300);
    card.dismiss(true);
    env.advance(50);
    card.show(error(1, QStringLiteral("Nová")));
    FloatingWindow* newer = card.panel();
    env.advance(500);
    EXPECT_EQ(card.panel(), newer);
    EXPECT_TRUE(newer->isVisible());
    EXPECT_TRUE(card.isTimerArmed());
}

TEST_F(ErrorRecoveryCardTest, DismissWithoutACardOnlyClearsTheTimerAndMonitor)
{
    card.dismiss(true);
    card.dismiss(false);
    EXPECT_EQ(card.panel(), nullptr);
    EXPECT_FALSE(card.isTimerArmed());
}

TEST_F(ErrorRecoveryCardTest, ANonAnimatedDismissRemovesTheCardAtOnce)
{
    card.show(error(1));
    QPointer<FloatingWindow> panel = card.panel();
    card.dismiss(false);
    EXPECT_EQ(card.panel(), nullptr);
    EXPECT_FALSE(panel->isVisible());
    env.advance(0);
    EXPECT_TRUE(panel.isNull());
}

} // namespace
} // namespace parlen
