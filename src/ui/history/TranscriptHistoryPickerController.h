#pragma once
// The history picker: a floating panel, centred on the screen under the
// pointer, that lists earlier dictations and pastes a chosen one into the
// window the user was working in before the panel opened.
//
// Showing remembers the active window, builds a new panel (every showing
// starts with an empty search and the first record selected) and gives it the
// keyboard. Inserting puts the text in that window: the panel closes, the
// window manager is asked to activate the remembered window again, and only
// once that window really is the active one is the paste chord sent (Ctrl+V,
// Ctrl+Shift+V in terminals); the user's clipboard comes back after the paste
// was served. When the window cannot be reached the text stays on the
// clipboard and a toast says so. Main thread.

#include "base/Clock.h"
#include "core/services/TranscriptHistoryPicker.h"
#include "platform/Workspace.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

namespace parlen {

class TranscriptHistoryPickerView;

// The panel: a frameless, always-on-top window with a transparent margin
// around the card for its shadow (an opaque card where no compositor runs).
class TranscriptHistoryWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int margin = 40;

    TranscriptHistoryWindow();
    TranscriptHistoryPickerView* view() const { return m_view; }
    QRect cardRect() const;

signals:
    void closeRequested();

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    TranscriptHistoryPickerView* m_view;
    bool m_translucent;
};

class TranscriptHistoryPickerController : public QObject, public TranscriptHistoryPicker {
    Q_OBJECT
public:
    // How long to wait for the window manager to activate the earlier window.
    static constexpr Milliseconds activationWaitLimit { 1000 };
    static constexpr Milliseconds activationPollInterval { 20 };

    TranscriptHistoryPickerController();
    ~TranscriptHistoryPickerController() override;

    void toggle() override;
    void hide();
    void insertText(const QString& text);

    bool isVisible() const { return m_isVisible; }
    TranscriptHistoryWindow* window() const { return m_window; }
    const TargetWindow& previousWindow() const { return m_previousWindow; }
    // The top-left corner of the panel that centres its card on `screen`.
    static QPoint panelPosition(const QRect& screen);

signals:
    // An insertion has ended (pasted or left on the clipboard).
    void insertionFinished(bool pasted);

private:
    void show();
    void closeWindow();
    QCoro::Task<> pasteIntoPreviousWindow(QString text, TargetWindow target);

    QPointer<TranscriptHistoryWindow> m_window;
    bool m_isVisible = false;
    TargetWindow m_previousWindow;
};

// Makes the picker the one the history shortcut opens.
void installTranscriptHistoryPicker();

} // namespace parlen
