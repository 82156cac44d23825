#pragma once
// The keyboard-shortcut cheat sheet: how the trigger keys start dictations
// and command mode, and which global shortcuts are switched on, with the key
// names of this machine (Super, Alt or AltGr, Ctrl…). Its content follows the
// settings, the shortcuts and the interface language while it is open.

#include "input/TriggerKey.h"

#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <utility>

class QLabel;
class QVBoxLayout;

namespace parlen {

// One line of the sheet: the keys (each part drawn as a key cap or as a plain
// word) and what they do.
struct ShortcutRow {
    QList<std::pair<QString, bool>> keys;
    QString result;
    bool operator==(const ShortcutRow&) const = default;
    // "Right Super Hold: Starts recording", for screen readers.
    QString accessibleText() const;
};

struct CheatSheetContent {
    QList<ShortcutRow> basic;
    QList<ShortcutRow> advanced;
};

// The cap a trigger key is drawn with on this machine.
QString triggerKeyCapText(TriggerKey key);
// The word "Right" (when the key is the right-hand one), the key cap, and `actionWord`.
QList<std::pair<QString, bool>> triggerKeyParts(TriggerKey key, const QString& actionWord);
// The rows for the current settings and shortcuts.
CheatSheetContent cheatSheetContent();

class KeyboardShortcutsView : public QWidget {
    Q_OBJECT
public:
    static constexpr int cardWidth = 380;

    explicit KeyboardShortcutsView(std::function<void()> onClose = {}, QWidget* parent = nullptr);

    // Rebuilds the rows from the current settings.
    void rebuild();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void addSection(const QString& heading, const QList<ShortcutRow>& rows);

    std::function<void()> m_onClose;
    QLabel* m_title = nullptr;
    QVBoxLayout* m_content = nullptr;
};

} // namespace parlen
