#pragma once
// Custom global shortcuts: thirteen actions (offline mode, the transcription
// model, the wake phrase, the history picker, presets 1 to 9), each bound to
// one key with modifiers. The store keeps the bindings under the settings key
// "customShortcuts", matches key presses against them, checks a new binding
// for conflicts, and announces every change with "shortcutsDidChange" (the
// trigger-key monitor then takes the new keys).
//
// Stored format: one JSON object from action raw values to
// {"keyCode": 0…65535, "modifiers": modifier bits, "isEnabled": bool}, all
// three required. Key codes and modifier bits are those of KeyCodes.h. An
// action without a member (or whose member cannot be read) gets its default.
//
// Matching looks only at Shift, Ctrl, Alt and Super: Caps Lock, Num Lock and
// Fn never keep a shortcut from matching. Main thread only.

#include "base/Registry.h"
#include "platform/KeyCodes.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>

#include <map>
#include <optional>
#include <utility>

namespace parlen {

enum class ShortcutAction {
    toggleOffline,
    cycleModel,
    toggleVoiceActivation,
    showHistory,
    selectPreset1,
    selectPreset2,
    selectPreset3,
    selectPreset4,
    selectPreset5,
    selectPreset6,
    selectPreset7,
    selectPreset8,
    selectPreset9,
};

// All actions in declaration order: the order of matching priority.
const QList<ShortcutAction>& allShortcutActions();
QString shortcutActionRawValue(ShortcutAction action);
// Exactly the raw values, case-sensitively.
std::optional<ShortcutAction> shortcutActionFromRawValue(const QString& raw);
// 0 to 8 for `selectPreset1` to `selectPreset9`; none for the others.
std::optional<int> shortcutActionPresetIndex(ShortcutAction action);
// The action's caption in the current interface language.
QString shortcutActionDisplayName(ShortcutAction action);

struct CustomShortcut {
    quint16 keyCode = 0;
    quint64 modifiers = 0;
    bool isEnabled = true;

    bool operator==(const CustomShortcut&) const = default;

    // Whether a press of `pressedKeyCode` with the modifier flags `flags`
    // triggers this shortcut: enabled, same key, same four shortcut modifiers.
    bool matches(quint16 pressedKeyCode, quint64 flags) const;

    QJsonObject toJson() const;
    // The stored form; none (with the reason in `error`) when a member is
    // missing, of the wrong type or out of range.
    static std::optional<CustomShortcut> fromJson(const QJsonValue& value, QString* error = nullptr);

    // Key caps to draw a shortcut with: "Ctrl", "Alt", "Super", "Shift" for
    // the modifiers that are set, in this order, then the key's name when it
    // has one. The flag of each part says "draw as a key cap" (always true).
    static QList<std::pair<QString, bool>> displayParts(quint16 keyCode, quint64 modifiers);
    // The same parts as one text for menus, tooltips and labels: "Alt+Super+Shift+O".
    // Every place that names a key combination uses this notation.
    static QString displayText(quint16 keyCode, quint64 modifiers);
    // The key's name ("O", "Space", "F5", "⎋"…); none for an unknown key.
    static std::optional<QString> keyDisplayName(quint16 keyCode);
    // The character menus show for the key (letters in lower case, digits,
    // punctuation); none for the other keys.
    static std::optional<QString> keyName(quint16 keyCode);
};

class ShortcutManager : public QObject {
    Q_OBJECT
public:
    // Loads the stored bindings and builds the registered list.
    ShortcutManager();
    static ShortcutManager& shared() { return Registry<ShortcutManager>::get(); }

    static inline const QString userDefaultsKey = QStringLiteral("customShortcuts");

    // Shift + Alt + Super with O, L, H, C and the digits 1 to 9; all enabled.
    static const std::map<ShortcutAction, CustomShortcut>& defaultShortcuts();

    const std::map<ShortcutAction, CustomShortcut>& shortcuts() const { return m_shortcuts; }
    // The action's binding, or its default when the map has none.
    CustomShortcut shortcut(ShortcutAction action) const;

    void loadShortcuts();
    void save();
    void rebuildRegisteredShortcuts();

    // Each mutation saves, rebuilds the registered list and then posts "shortcutsDidChange".
    // Binds the action to the key and modifiers, enabled.
    void setShortcut(ShortcutAction action, quint16 keyCode, quint64 modifiers);
    void toggleShortcut(ShortcutAction action);
    void resetShortcut(ShortcutAction action);
    void resetAll();

    // The first other action (in declaration order) whose enabled binding
    // is triggered by the same presses as `keyCode` with `modifiers`; none
    // when there is none. A disabled binding never conflicts.
    std::optional<ShortcutAction> conflictingAction(quint16 keyCode, quint64 modifiers, ShortcutAction editing) const;
    // The first action (in declaration order) whose enabled binding a press matches.
    std::optional<ShortcutAction> action(quint16 keyCode, quint64 flags) const;
    // Whether any enabled binding matches; reads only the registered list.
    bool lookupRegisteredShortcut(quint16 keyCode, quint64 flags) const;
    // (key code, modifiers) of each enabled binding, in declaration order.
    const QList<std::pair<quint16, quint64>>& registeredShortcuts() const { return m_registered; }

signals:
    void shortcutsChanged();

private:
    void changed();

    std::map<ShortcutAction, CustomShortcut> m_shortcuts;
    QList<std::pair<quint16, quint64>> m_registered;
};

} // namespace parlen
