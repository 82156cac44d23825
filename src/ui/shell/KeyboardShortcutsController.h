#pragma once
// The cheat sheet's window: a borderless floating card, centred on the screen
// under the pointer, moved by dragging it, closed by its close button or by
// Escape in any of the program's windows while it is open (that Escape goes
// nowhere else). Showing it while it is open only brings it forward; after a
// close the next showing builds a fresh card. Main thread only.

#include "base/Registry.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

namespace parlen {

class KeyboardShortcutsController : public QObject {
    Q_OBJECT
public:
    static KeyboardShortcutsController& shared() { return Registry<KeyboardShortcutsController>::get(); }
    ~KeyboardShortcutsController() override;

    void show();
    // Safe to call when nothing is open.
    void close();

    QWidget* window() const { return m_window; }
    bool isOpen() const { return m_window != nullptr; }

protected:
    // Escape, while the card is open.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> m_window;
    bool m_monitoring = false;
};

} // namespace parlen
