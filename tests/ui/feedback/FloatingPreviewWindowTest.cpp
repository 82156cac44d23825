#include "ui/feedback/FloatingPreviewWindow.h"

#include "core/localization/LocalizationManager.h"
#include "ui/feedback/FeedbackTestSupport.h"
#include "ui/feedback/FeedbackText.h"

#include <QLabel>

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
    EXPECT_EQ(view.cardWidget(), card) << "the same card stays";
    EXPECT_TRUE(labelTexts(card).contains(QStringLiteral("<b>Ahoj</b>, světe")));
    EXPECT_EQ(card->width(), 380 - 16);
    EXPECT_EQ(card->geometry().topRight(), QPoint(380 - 8 - 1, 8));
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
