#pragma once
// The error card: when a dictation fails, a small card in the top-right
// corner of the screen under the pointer shows the error's message and up to
// two buttons that repair the situation (the first two recovery actions). It
// can be clicked without making Parlen the active program, so the focus stays
// where the user works. It leaves after 6 s, on a click anywhere outside it,
// when one of its buttons is pressed, or when the engine dismisses it.
//
// A button that starts the on-device model's download gives way to the
// download's progress while one runs.
//
// `ErrorRecoveryPanelView` is the card's content; `FloatingErrorRecoveryPanel`
// is the program's `ErrorRecoveryPanel`: `show` replaces any card at once
// (nothing happens for an error without recovery actions), builds the window
// (the card inside a 40 margin for its shadow, none without a compositor; its
// right edge 20 from the screen's right edge and its top 60 below the top),
// fades it in over 0.25 s while it slides 6 down, arms the 6 s timer and
// watches clicks elsewhere; `dismiss(true)` fades the card out over 0.15 s. A
// button first starts that fade, then runs its action at once. A fade's end
// removes only the card it faded.

#include "base/Clock.h"
#include "dictation/DictationError.h"
#include "dictation/FeedbackWindows.h"
#include "platform/GlobalClickMonitor.h"
#include "ui/feedback/FeedbackAnimation.h"
#include "ui/feedback/FloatingWindow.h"

#include <QPointer>
#include <QPushButton>

#include <functional>
#include <memory>

namespace parlen {

class LineLimitedLabel;

// A recovery button: the action's symbol and title on a tinted rounded
// background; never takes the focus.
class RecoveryButton : public QPushButton {
    Q_OBJECT
public:
    RecoveryButton(const ErrorRecoveryAction& action, const QColor& accent, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    QColor m_accent;
};

class ErrorRecoveryPanelView : public QWidget {
    Q_OBJECT
public:
    using ActionHandler = std::function<void(const ErrorRecoveryAction&)>;

    // Widest the message grows before it wraps onto its second line.
    static constexpr int messageWidthLimit = 340;

    ErrorRecoveryPanelView(const DictationErrorInfo& errorInfo, ActionHandler onAction, const QColor& accentColor,
                           QWidget* parent = nullptr);

    QList<RecoveryButton*> buttons() const { return m_buttons; }
    LineLimitedLabel* messageLabel() const { return m_message; }
    // The running download's progress, shown in place of the buttons that
    // would start it; none on a card that offers no download.
    QWidget* downloadProgress() const { return m_download; }
    LineLimitedLabel* downloadProgressLabel() const { return m_downloadText; }
    // Starts the icon's pop-in (from half size and invisible).
    void animateIcon();

signals:
    // The content changed its size (a download started or ended).
    void resized();

private:
    class Icon;
    class ProgressBar;
    void showDownload();

    Icon* m_icon;
    LineLimitedLabel* m_message;
    QList<RecoveryButton*> m_buttons;
    QList<RecoveryButton*> m_downloadButtons;
    QWidget* m_download = nullptr;
    ProgressBar* m_downloadBar = nullptr;
    LineLimitedLabel* m_downloadText = nullptr;
};

class FloatingErrorRecoveryPanel : public ErrorRecoveryPanel {
public:
    static constexpr int margin = 40;
    static constexpr int rightInset = 20;
    static constexpr int topInset = 60;
    static constexpr Milliseconds entrance { 250 };
    static constexpr Milliseconds exit { 150 };
    static constexpr Milliseconds shownFor { 6000 };
    static constexpr int slide = 6;

    FloatingErrorRecoveryPanel();
    ~FloatingErrorRecoveryPanel() override;

    void show(const DictationErrorInfo& info) override;
    void dismiss(bool animated) override;

    // The card's window while shown or fading out (main thread).
    FloatingWindow* panel() const;
    ErrorRecoveryPanelView* view() const;
    bool isTimerArmed() const;
    bool isWatchingClicks() const;

    // The controller's fields, shared with its timer, monitor and fades.
    struct State;

private:
    std::shared_ptr<State> m_state;
};

} // namespace parlen
