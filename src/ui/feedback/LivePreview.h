#pragma once
// The live preview: a small click-through card near the pointer that shows
// the text of a realtime transcription while the user speaks, the spoken
// instruction of command mode, and the frozen transcript with the name of the
// style while a preset rewrites it.
//
// The rules are pure functions (tested as tables): which service's live text
// is shown (`mergedLiveText`), what is frozen for processing
// (`frozenPreviewText`), where the card goes (`previewWindowPosition`), and
// what the card shows (`previewLookFor`: icon, title, counter, text, colours,
// accessibility). `RealtimePreviewView` draws a look;
// `LiveRealtimePreviewController` is the controller the dictation engine
// drives: it builds the window on `show`, follows the pointer and the
// services' live texts, and discards the window on `hide`.
//
// The window is 480 × 220 logical pixels: the 400 × 140 card with a 40-pixel
// transparent margin for its shadow; without a compositor it is the card
// alone (400 × 140, the card at the same place). It never takes the focus
// and lets every click through.

#include "dictation/FeedbackWindows.h"
#include "platform/DesktopEnvironment.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/feedback/FloatingWindow.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QLabel;

namespace parlen {

class FeedbackGlyph;

// ---- the rules ----

// One streaming service as the preview sees it.
struct LiveTextSource {
    bool isStreaming = false;
    bool isFinalizing = false;
    QString partialText;
    bool isActive() const { return isStreaming || isFinalizing; }
};

struct LiveTextSources {
    LiveTextSource onDevice;
    LiveTextSource openAI;
    LiveTextSource soniox;
};

// The live text: the first active service with text (on-device, OpenAI
// realtime, Soniox), then a leftover on-device text in dictation mode only,
// then OpenAI's text, then Soniox's (empty or not).
QString mergedLiveText(const LiveTextSources& sources, RealtimePreviewMode mode);

// What processing shows: `given` when not empty; otherwise nothing in offline
// mode, else OpenAI's text when that service streams or has text, else
// Soniox's. The on-device text is never taken.
QString frozenPreviewText(const QString& given, bool offline, const LiveTextSources& sources);

inline constexpr int previewContentWidth = 400;
inline constexpr int previewContentHeight = 140;
inline constexpr int previewWindowPadding = 40;
inline constexpr int previewPointerGap = 30;
inline constexpr int previewEdgeMargin = 10;
// The longest live text; the counter turns red there.
inline constexpr int previewCharacterLimit = 10000;

// The window's top-left corner for the pointer at `pointer` (global logical
// coordinates, y downwards): the card centred above the pointer with a gap of
// 30, moved 10 inside the available geometry at the left or right edge (the
// right edge wins), below the pointer when it would leave the top, and held
// 10 above the bottom edge. Without a screen, the unclamped position.
QPoint previewWindowPosition(QPoint pointer, const std::optional<ScreenArea>& screen);

// The characters the counter counts: none for "...", else the text without
// " ..." and "..." and trimmed of spaces and tabs.
int previewCharacterCount(const QString& text);

enum class PreviewIcon { recordingDot, wand, hourglass };
enum class PreviewTone { label, secondary, accent, red };

struct PreviewInputs {
    RealtimePreviewMode mode = RealtimePreviewMode::dictation;
    QString liveText;
    QString frozenText;
    QString styleName;
    bool offline = false;   // offline mode, chosen or automatic
    bool streaming = false; // a realtime service streams
    bool listening = false; // the engine records or waits for a command
};

// Everything the card shows, worked out from the inputs.
struct PreviewLook {
    PreviewIcon icon = PreviewIcon::recordingDot;
    QString title;
    PreviewTone titleTone = PreviewTone::secondary;
    std::optional<QString> counter; // "523/10000"; none: hidden
    PreviewTone counterTone = PreviewTone::secondary;
    bool isHint = false; // the text is the offline hint
    QString text;
    PreviewTone textTone = PreviewTone::label;
    double textOpacity = 1.0;
    double backgroundOpacity = 0.98;
    bool followsEnd = true; // scroll to the newest words on a change
    QString accessibleName;
    QString accessibleValue;
};

PreviewLook previewLookFor(const PreviewInputs& inputs);

// The style name that marks command mode's processing.
inline constexpr const char* commandModeStyleName = "COMMAND_MODE";

// ---- the card ----

// Wrapped plain text that shows its end when it is taller than the widget,
// as a scroll view kept at the bottom would. Only the last few thousand
// characters are laid out, so a long text costs what a short one does.
class TailTextView : public QWidget {
    Q_OBJECT
public:
    explicit TailTextView(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return m_text; }
    void setColor(const QColor& color);
    QColor color() const { return m_color; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
    QColor m_color;
};

class RealtimePreviewView : public QWidget {
    Q_OBJECT
public:
    explicit RealtimePreviewView(QWidget* parent = nullptr);

    void setLook(const PreviewLook& look);
    const PreviewLook& look() const { return m_look; }
    CardLook cardLook() const;

    QLabel* titleLabel() const { return m_title; }
    QLabel* counterLabel() const { return m_counter; }
    TailTextView* textView() const { return m_text; }
    FeedbackGlyph* glyph() const { return m_glyph; }

signals:
    void cardLookChanged();

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyColors();
    void startPulse();

    PreviewLook m_look;
    bool m_hasLook = false;
    FeedbackGlyph* m_glyph = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_counter = nullptr;
    QWidget* m_divider = nullptr;
    TailTextView* m_text = nullptr;
    Loop m_pulse;
};

// ---- the controller ----

// Where the preview reads the world; the live services unless a test gives its own.
struct LivePreviewSources {
    std::function<LiveTextSources()> read;
    std::function<bool()> offline;
    std::function<bool()> listening;
    // Calls `changed` (queued) whenever a live text or a service's streaming
    // flags change; returns the connections.
    std::function<QList<QMetaObject::Connection>(QObject* context, std::function<void()> changed)> subscribe;

    static LivePreviewSources services();
};

class LiveRealtimePreviewController : public QObject, public RealtimePreviewController {
    Q_OBJECT
public:
    explicit LiveRealtimePreviewController(LivePreviewSources sources = LivePreviewSources::services());
    ~LiveRealtimePreviewController() override;

    void show(RealtimePreviewMode mode) override;
    void hide() override;
    void switchToProcessing(const std::optional<QString>& text, const std::optional<QString>& styleName) override;

    QString frozenText() const override { return m_frozenText; }
    void setFrozenText(const QString& text) override;
    QString processingStyleName() const override { return m_processingStyleName; }
    void setProcessingStyleName(const QString& name) override;

    RealtimePreviewMode currentMode() const { return m_currentMode; }
    QString liveText() const { return m_liveText; }
    bool isShown() const { return m_window != nullptr; }
    FloatingWindow* window() const { return m_window.get(); }
    RealtimePreviewView* view() const { return m_view; }

    // Merges the services' live texts again (every call publishes); nothing while hidden.
    void updateLiveText();
    // Moves the window to the pointer; nothing without a window.
    void updatePosition();

signals:
    // Emitted on every assignment, also of an unchanged value.
    void liveTextChanged();
    void currentModeChanged();
    void frozenTextChanged();
    void processingStyleNameChanged();

private:
    void setCurrentMode(RealtimePreviewMode mode);
    void setLiveText(const QString& text);
    void refreshView();
    void poll();

    LivePreviewSources m_sources;
    RealtimePreviewMode m_currentMode = RealtimePreviewMode::dictation;
    QString m_frozenText;
    QString m_processingStyleName;
    QString m_liveText;
    std::unique_ptr<FloatingWindow> m_window;
    QPointer<RealtimePreviewView> m_view;
    QList<QMetaObject::Connection> m_subscriptions;
    ScopedTimer m_poll;
    std::optional<QPoint> m_lastPointer;
    std::array<bool, 8> m_lastContext {};
};

} // namespace parlen
