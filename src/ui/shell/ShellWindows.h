#pragma once
// The ordinary windows of the application shell. Each is made once and kept:
// closing one hides it, and showing it again brings the same window back.
//
// - `SettingsWindow`, the main window: the settings view as its content, the
//   program's menu bar, Escape closes it, and it is never smaller than 950×700.
// - `ShellWindow`: a fixed-size window around one content widget (About,
//   permissions, onboarding); optionally closed by Escape.

#include <QMainWindow>
#include <QPointer>
#include <QSize>
#include <QWidget>

namespace parlen {

class SettingsWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr QSize contentSize { 950, 700 };
    static constexpr QSize minimumSize { 900, 600 };
    // Takes `content` as its central widget.
    explicit SettingsWindow(QWidget* content);
    QWidget* content() const { return centralWidget(); }

signals:
    // The user closed the window (it stays alive, hidden).
    void closed();

protected:
    void closeEvent(QCloseEvent* event) override;
};

class ShellWindow : public QWidget {
    Q_OBJECT
public:
    ShellWindow(const QString& title, QSize size, QWidget* content, bool escapeCloses);
    QWidget* content() const { return m_content; }

signals:
    // The window was closed (by the user or by the program); it stays alive, hidden.
    void closed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    QPointer<QWidget> m_content;
    bool m_escapeCloses;
};

// Shows `window` (restoring it when minimised), raises it and asks the window
// manager to give it the focus; centred on the screen under the pointer the
// first time it is shown.
void bringForward(QWidget* window);

} // namespace parlen
