#include "ui/feedback/FloatingPreviewWindow.h"

#include "core/localization/LocalizationManager.h"
#include "ui/feedback/FeedbackTestSupport.h"
#include "ui/feedback/FeedbackText.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPointer>

namespace parlen {
namespace {

QStringList labelTexts(QWidget* card)
{
    QStringList texts;
    if (!card)
        return texts;
    for (QLabel* label : card->findChildren<QLabel*>())
        texts << label->text();
    for (LineLimitedLabel* lines : card->findChildren<LineLimitedLabel*>()) {
        if (!lines->isHidden())
            texts << lines->text();
    }
    return texts;
}

class StatusWindowTest : public ::testing::Test {
protected:
    DictationStatus status(DictationState state)
    {
        DictationStatus s;
        s.state = state;
        return s;
    }
    test::FeedbackEnvironment env;
};

TEST_F(StatusWindowTest, EachStateHasItsCard)
{
    const std::pair<DictationState, NotificationCard> table[] = {
        { DictationState::idle, NotificationCard::none },
        { DictationState::recording, NotificationCard::recording },
        { DictationState::processing, NotificationCard::processing },
        { DictationState::success, NotificationCard::success },
        { DictationState::error, NotificationCard::error },
        { DictationState::loading, NotificationCard::loading },
        { DictationState::commandWaiting, NotificationCard::commandWaiting },
        { DictationState::commandRecording, NotificationCard::commandRecording },
        { DictationState::commandProcessing, NotificationCard::processing },
        { DictationState::showingOffline, NotificationCard::none },
        { DictationState::showingOnline, NotificationCard::none },
        { DictationState::showingPresetChanged, NotificationCard::none },
        { DictationState::showingModelChanged, NotificationCard::none },
        { DictationState::showingOfflineModelChanged, NotificationCard::none },
    };
    UnifiedNotificationView view;
    view.resize(380, 140);
    for (const auto& [state, card] : table) {
        EXPECT_EQ(notificationCardFor(state), card) << dictationStateRawValue(state).toStdString();
        view.setStatus(status(state));
        EXPECT_EQ(view.currentCard(), card);
        EXPECT_EQ(view.cardWidget() != nullptr, card != NotificationCard::none);
        const bool chrome = card != NotificationCard::none && card != NotificationCard::commandWaiting
                         && card != NotificationCard::commandRecording;
        EXPECT_EQ(view.cardLook().visible, chrome) << dictationStateRawValue(state).toStdString();
    }
}

TEST_F(StatusWindowTest, TheProcessingCardFollowsTheStepAndTheTranscript)
{
    const FeedbackColors colors = FeedbackColors::current();
    const std::tuple<ProcessingStepType, LocalizedString, QColor> steps[] = {
        { ProcessingStepType::none, LocalizedString::overlayProcessing, colors.secondaryLabel },
        { ProcessingStepType::transcribing, LocalizedString::overlayTranscribing, colors.accent },
        { ProcessingStepType::modifying, LocalizedString::overlayModifying, colors.accent },
        { ProcessingStepType::inserting, LocalizedString::overlayInserting, colors.green },
    };
    UnifiedNotificationView view;
    view.resize(380, 140);
    for (const DictationState state : { DictationState::processing, DictationState::commandProcessing }) {
        for (const auto& [step, key, color] : steps) {
            DictationStatus s = status(state);
            s.processingStepType = step;
            view.setStatus(s);
            EXPECT_TRUE(labelTexts(view.cardWidget()).contains(L(key)));
            EXPECT_EQ(processingStepLook(step, colors).color, color);
            EXPECT_EQ(view.cardLook().borderStart, withOpacity(color, 0.3));
        }
    }
    DictationStatus s = status(DictationState::processing);
    view.setStatus(s);
    QWidget* card = view.cardWidget();
    const int narrow = card->width();
    EXPECT_LT(narrow, 380 - 16);
    s.currentTranscription = QStringLiteral("<b>Ahoj</b>, světe");
    view.setStatus(s);
    env.advance(int(UnifiedNotificationView::transcriptAnimation.count()));
    EXPECT_EQ(view.cardWidget(), card) << "the same card stays";
    EXPECT_TRUE(labelTexts(card).contains(QStringLiteral("<b>Ahoj</b>, světe")));
    EXPECT_EQ(card->width(), 380 - 16);
    EXPECT_EQ(card->geometry().topRight(), QPoint(380 - 8 - 1, 8));
}

TEST_F(StatusWindowTest, AChangeOfStateCrossFadesTheCards)
{
    UnifiedNotificationView view;
    view.resize(380, 140);
    view.setStatus(status(DictationState::recording));
    EXPECT_EQ(view.cardWidget()->graphicsEffect(), nullptr) << "the first status shows at once";
    QPointer<QWidget> recording = view.cardWidget();

    view.setStatus(status(DictationState::processing));
    QWidget* processing = view.cardWidget();
    EXPECT_EQ(view.currentCard(), NotificationCard::processing);
    EXPECT_EQ(view.leavingCard(), recording.data());
    const auto opacity = [](QWidget* w) {
        auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
        return effect ? effect->opacity() : 1.0;
    };
    EXPECT_DOUBLE_EQ(opacity(processing), 0.0);
    env.advance(100);
    EXPECT_GT(opacity(processing), 0.5) << "ease out: more than half way at half time";
    EXPECT_LT(opacity(processing), 1.0);
    EXPECT_NEAR(opacity(recording), 1.0 - opacity(processing), 1e-9);
    env.advance(120);
    EXPECT_TRUE(recording.isNull()) << "the old card is gone after 0.2 s";
    EXPECT_EQ(view.leavingCard(), nullptr);
    EXPECT_EQ(processing->graphicsEffect(), nullptr);

    // A change in the middle of a fade ends it at once.
    view.setStatus(status(DictationState::success));
    QPointer<QWidget> success = view.cardWidget();
    env.advance(50);
    view.setStatus(status(DictationState::idle));
    EXPECT_EQ(view.leavingCard(), success.data());
    env.advance(250);
    EXPECT_TRUE(success.isNull());
    EXPECT_EQ(view.cardWidget(), nullptr);

    env.desktop.reduceMotion = true;
    view.setStatus(status(DictationState::recording));
    EXPECT_EQ(view.leavingCard(), nullptr);
    EXPECT_EQ(view.cardWidget()->graphicsEffect(), nullptr);
}

TEST_F(StatusWindowTest, ANewTranscriptResizesTheCardInATenthOfASecond)
{
    UnifiedNotificationView view;
    view.resize(380, 140);
    QList<QRect> chromeFrames;
    QObject::connect(&view, &UnifiedNotificationView::cardChanged, &view,
                     [&](QWidget* card, const CardLook&) { chromeFrames.append(card ? card->geometry() : QRect()); });
    DictationStatus s = status(DictationState::processing);
    view.setStatus(s);
    QWidget* card = view.cardWidget();
    const QRect before = card->geometry();
    s.currentTranscription = QStringLiteral("Dobrý den, posílám slíbené podklady k zítřejší schůzce.");
    view.setStatus(s);
    EXPECT_EQ(card->geometry(), before) << "the card starts from where it was";
    env.advance(50);
    const QRect halfway = card->geometry();
    EXPECT_GT(halfway.width(), before.width());
    EXPECT_LT(halfway.width(), 380 - 16);
    env.advance(60);
    const QRect after = card->geometry();
    EXPECT_EQ(after.width(), 380 - 16);
    EXPECT_GT(after.height(), before.height());
    EXPECT_EQ(after.topRight(), QPoint(380 - 8 - 1, 8));
    EXPECT_EQ(chromeFrames.last(), after) << "the chrome follows every frame";
    EXPECT_GT(chromeFrames.size(), 3);

    // The same transcript again moves nothing; reduced motion jumps.
    chromeFrames.clear();
    view.setStatus(s);
    EXPECT_EQ(card->geometry(), after);
    env.desktop.reduceMotion = true;
    s.currentTranscription.clear();
    view.setStatus(s);
    EXPECT_EQ(card->geometry(), before);
}

TEST_F(StatusWindowTest, AnErrorWithoutAMessageSaysUnknownError)
{
    UnifiedNotificationView view;
    view.resize(380, 140);
    view.setStatus(status(DictationState::error));
    EXPECT_TRUE(labelTexts(view.cardWidget()).contains(L(LocalizedString::unknownError)));
    DictationStatus s = status(DictationState::error);
    s.errorMessage = QStringLiteral("Síť nedostupná");
    view.setStatus(s);
    EXPECT_TRUE(labelTexts(view.cardWidget()).contains(QStringLiteral("Síť nedostupná")));
    EXPECT_EQ(view.cardWidget()->width(), 380 - 16);
}

TEST_F(StatusWindowTest, CreatingTheWindowPlacesItButDoesNotShowIt)
{
    env.desktop.screen = ScreenArea { QRect(0, 0, 1440, 900), QRect(0, 25, 1440, 875) };
    FloatingPreviewWindow window(status(DictationState::recording));
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.size(), QSize(380, 140));
    EXPECT_EQ(window.pos(), QPoint(1040, 45));
    EXPECT_TRUE(window.windowFlags().testFlag(Qt::WindowTransparentForInput));
    EXPECT_EQ(window.card(), window.hostingView()->cardWidget());
}

TEST_F(StatusWindowTest, RecordingDotBreathesUnlessMotionIsReduced)
{
    UnifiedNotificationView view;
    view.resize(380, 140);
    view.setStatus(status(DictationState::recording));
    const QImage before = view.cardWidget()->grab().toImage();
    env.advance(300);
    EXPECT_NE(view.cardWidget()->grab().toImage(), before);

    env.desktop.reduceMotion = true;
    view.setStatus(status(DictationState::idle));
    view.setStatus(status(DictationState::recording));
    const QImage still = view.cardWidget()->grab().toImage();
    env.advance(300);
    EXPECT_EQ(view.cardWidget()->grab().toImage(), still);
}

TEST_F(StatusWindowTest, TextsFollowTheInterfaceLanguage)
{
    LocalizationManager& localization = LocalizationManager::shared();
    const AppLanguage before = localization.currentLanguage();
    FloatingPreviewWindow window(status(DictationState::recording));
    localization.setCurrentLanguage(AppLanguage::english);
    EXPECT_TRUE(labelTexts(window.hostingView()->cardWidget())
                    .contains(localization.text(LocalizedString::overlayRecording, AppLanguage::english)));
    localization.setCurrentLanguage(AppLanguage::czech);
    EXPECT_TRUE(labelTexts(window.hostingView()->cardWidget())
                    .contains(localization.text(LocalizedString::overlayRecording, AppLanguage::czech)));
    localization.setCurrentLanguage(before);
}

} // namespace
} // namespace parlen
