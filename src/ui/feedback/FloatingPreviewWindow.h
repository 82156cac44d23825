#pragma once
// The floating status window: a small click-through panel for the top-right
// corner of the screen that shows where the dictation stands as a card:
// recording, processing (with the step and the live transcript), done, error,
// loading a model, and the two listening stages of command mode. In idle and
// during the short notices it shows nothing.
//
// `UnifiedNotificationView` picks the card from a `DictationStatus` (the
// engine's state and texts) and lays it out at the top right with 8 pixels
// around it; `FloatingPreviewWindow` (380 × 140) follows the engine's
// published state and texts and the interface language by itself. Creating
// the window places it (20 from the right and top edges of the available
// geometry) but does not show it; whoever owns it decides when it is shown.
// A card's own animation (the breathing dot, the spinning arrows, the
// check popping in) starts again each time it is switched in; with reduced
// motion the cards stand still.

#include "dictation/DictationState.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/feedback/FloatingWindow.h"

#include <QPointer>
#include <QWidget>

#include <optional>

namespace parlen {

class DictationManager;

// What the status cards show of the engine.
struct DictationStatus {
    DictationState state = DictationState::idle;
    QString currentTranscription;
    std::optional<QString> errorMessage;
    QString loadingMessage;
    ProcessingStepType processingStepType = ProcessingStepType::none;
};

enum class NotificationCard {
    none,
    recording,
    processing,
    success,
    error,
    loading,
    commandWaiting,
    commandRecording,
};

// The card for an engine state.
NotificationCard notificationCardFor(DictationState state);

// The processing card's step text key and its colour.
struct ProcessingStepLook {
    QString text;
    QColor color;
};
ProcessingStepLook processingStepLook(ProcessingStepType step, const FeedbackColors& colors);

class UnifiedNotificationView : public QWidget {
    Q_OBJECT
public:
    static constexpr int padding = 8;

    explicit UnifiedNotificationView(QWidget* parent = nullptr);

    void setStatus(const DictationStatus& status);
    const DictationStatus& status() const { return m_status; }
    // Rebuilds the texts (the interface language changed).
    void refreshTexts();

    NotificationCard currentCard() const { return m_kind; }
    // The card widget shown, none in idle and the notice states.
    QWidget* cardWidget() const { return m_card; }
    CardLook cardLook() const { return m_look; }

signals:
    // The card or its look changed: the window redraws its chrome.
    void cardChanged(QWidget* card, const parlen::CardLook& look);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void rebuild();
    void layoutCard();

    DictationStatus m_status;
    NotificationCard m_kind = NotificationCard::none;
    QPointer<QWidget> m_card;
    CardLook m_look;
    bool m_fullWidth = false;
};

class FloatingPreviewWindow : public FloatingWindow {
    Q_OBJECT
public:
    static constexpr int panelWidth = 380;
    static constexpr int panelHeight = 140;
    static constexpr int inset = 20;

    // Follows `engine` (the process-wide engine when none is given).
    explicit FloatingPreviewWindow(DictationManager* engine = nullptr);
    // Shows `status` without an engine (previews and tests).
    explicit FloatingPreviewWindow(const DictationStatus& status);

    UnifiedNotificationView* hostingView() const { return m_view; }

private:
    void build();
    void readEngine();

    QPointer<DictationManager> m_engine;
    UnifiedNotificationView* m_view = nullptr;
};

} // namespace parlen
