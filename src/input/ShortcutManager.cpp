#include "input/ShortcutManager.h"

#include "base/Json.h"
#include "base/Log.h"
#include "core/NotificationHub.h"
#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <QJsonDocument>

#include <cmath>

namespace parlen {

namespace {

struct ActionEntry {
    ShortcutAction action;
    const char* raw;
    quint16 defaultKey;
};

constexpr ActionEntry actionEntries[] = {
    { ShortcutAction::toggleOffline, "toggleOffline", 31 },
    { ShortcutAction::cycleModel, "cycleModel", 37 },
    { ShortcutAction::toggleVoiceActivation, "toggleVoiceActivation", 4 },
    { ShortcutAction::showHistory, "showHistory", 8 },
    { ShortcutAction::selectPreset1, "selectPreset1", 18 },
    { ShortcutAction::selectPreset2, "selectPreset2", 19 },
    { ShortcutAction::selectPreset3, "selectPreset3", 20 },
    { ShortcutAction::selectPreset4, "selectPreset4", 21 },
    { ShortcutAction::selectPreset5, "selectPreset5", 23 },
    { ShortcutAction::selectPreset6, "selectPreset6", 22 },
    { ShortcutAction::selectPreset7, "selectPreset7", 26 },
    { ShortcutAction::selectPreset8, "selectPreset8", 28 },
    { ShortcutAction::selectPreset9, "selectPreset9", 25 },
};

constexpr quint64 defaultModifiers = ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command;

const ActionEntry& entryOf(ShortcutAction action)
{
    return actionEntries[int(action)];
}

// A JSON number that is a whole number in [0, limit].
std::optional<quint64> wholeNumber(const QJsonValue& value, double limit)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (number < 0 || number > limit || std::floor(number) != number)
        return std::nullopt;
    return quint64(number);
}

} // namespace

const QList<ShortcutAction>& allShortcutActions()
{
    static const QList<ShortcutAction> actions = [] {
        QList<ShortcutAction> list;
        for (const ActionEntry& entry : actionEntries)
            list.append(entry.action);
        return list;
    }();
    return actions;
}

QString shortcutActionRawValue(ShortcutAction action)
{
    return QString::fromLatin1(entryOf(action).raw);
}

std::optional<ShortcutAction> shortcutActionFromRawValue(const QString& raw)
{
    for (const ActionEntry& entry : actionEntries) {
        if (raw == QLatin1String(entry.raw))
            return entry.action;
    }
    return std::nullopt;
}

std::optional<int> shortcutActionPresetIndex(ShortcutAction action)
{
    const int index = int(action) - int(ShortcutAction::selectPreset1);
    if (index < 0 || index > 8)
        return std::nullopt;
    return index;
}

QString shortcutActionDisplayName(ShortcutAction action)
{
    switch (action) {
    case ShortcutAction::toggleOffline:
        return L(LocalizedString::togglesOffline);
    case ShortcutAction::cycleModel:
        return L(LocalizedString::switchesAIModel);
    case ShortcutAction::toggleVoiceActivation:
        return L(LocalizedString::voiceActivation);
    case ShortcutAction::showHistory:
        return L(LocalizedString::opensHistory);
    default:
        break;
    }
    return L(LocalizedString::styleShortcuts) + QLatin1Char(' ') + QString::number(*shortcutActionPresetIndex(action) + 1);
}

// ---- CustomShortcut ----

bool CustomShortcut::matches(quint16 pressedKeyCode, quint64 flags) const
{
    return isEnabled && keyCode == pressedKeyCode
        && (modifiers & ModifierFlag::shortcutMask) == (flags & ModifierFlag::shortcutMask);
}

QJsonObject CustomShortcut::toJson() const
{
    return json::ObjectWriter()
        .set(QStringLiteral("keyCode"), qint64(keyCode))
        .set(QStringLiteral("modifiers"), qint64(modifiers))
        .set(QStringLiteral("isEnabled"), isEnabled)
        .object();
}

std::optional<CustomShortcut> CustomShortcut::fromJson(const QJsonValue& value, QString* error)
{
    const auto fail = [error](const QString& message) -> std::optional<CustomShortcut> {
        if (error)
            *error = message;
        return std::nullopt;
    };
    if (!value.isObject())
        return fail(QStringLiteral("not an object"));
    const QJsonObject object = value.toObject();
    const std::optional<quint64> keyCode = wholeNumber(object.value(QLatin1String("keyCode")), 65535);
    if (!keyCode)
        return fail(QStringLiteral("\"keyCode\" is missing or not a key code"));
    // Whole numbers up to 2^53 are exact in JSON; every modifier bit is far below.
    const std::optional<quint64> modifiers = wholeNumber(object.value(QLatin1String("modifiers")), 9007199254740992.0);
    if (!modifiers)
        return fail(QStringLiteral("\"modifiers\" is missing or not a non-negative integer"));
    const QJsonValue enabled = object.value(QLatin1String("isEnabled"));
    if (!enabled.isBool())
        return fail(QStringLiteral("\"isEnabled\" is missing or not a Boolean"));
    return CustomShortcut { quint16(*keyCode), *modifiers, enabled.toBool() };
}

QList<std::pair<QString, bool>> CustomShortcut::displayParts(quint16 keyCode, quint64 modifiers)
{
    QList<std::pair<QString, bool>> parts;
    if (modifiers & ModifierFlag::control)
        parts.append({ QStringLiteral("Ctrl"), true });
    if (modifiers & ModifierFlag::option)
        parts.append({ QStringLiteral("Alt"), true });
    if (modifiers & ModifierFlag::command)
        parts.append({ QStringLiteral("Super"), true });
    if (modifiers & ModifierFlag::shift)
        parts.append({ QStringLiteral("Shift"), true });
    if (const std::optional<QString> name = keyDisplayName(keyCode))
        parts.append({ *name, true });
    return parts;
}

QString CustomShortcut::displayText(quint16 keyCode, quint64 modifiers)
{
    QStringList parts;
    for (const auto& part : displayParts(keyCode, modifiers))
        parts << part.first;
    return parts.join(QLatin1Char('+'));
}

std::optional<QString> CustomShortcut::keyDisplayName(quint16 keyCode)
{
    const KeyInfo* key = keyInfo(keyCode);
    if (!key)
        return std::nullopt;
    return QString::fromUtf8(key->name);
}

std::optional<QString> CustomShortcut::keyName(quint16 keyCode)
{
    const KeyInfo* key = keyInfo(keyCode);
    if (!key || !key->equivalent)
        return std::nullopt;
    return QString::fromUtf8(key->equivalent);
}

// ---- ShortcutManager ----

ShortcutManager::ShortcutManager()
{
    loadShortcuts();
    rebuildRegisteredShortcuts();
}

const std::map<ShortcutAction, CustomShortcut>& ShortcutManager::defaultShortcuts()
{
    static const std::map<ShortcutAction, CustomShortcut> defaults = [] {
        std::map<ShortcutAction, CustomShortcut> map;
        for (const ActionEntry& entry : actionEntries)
            map.emplace(entry.action, CustomShortcut { entry.defaultKey, defaultModifiers, true });
        return map;
    }();
    return defaults;
}

CustomShortcut ShortcutManager::shortcut(ShortcutAction action) const
{
    const auto found = m_shortcuts.find(action);
    return found != m_shortcuts.end() ? found->second : defaultShortcuts().at(action);
}

void ShortcutManager::loadShortcuts()
{
    const std::optional<QVariant> stored = SettingsStore::shared().value(userDefaultsKey);
    if (!stored) {
        m_shortcuts = defaultShortcuts();
        return;
    }
    QByteArray bytes;
    if (stored->typeId() == QMetaType::QString)
        bytes = stored->toString().toUtf8();
    else if (stored->typeId() == QMetaType::QByteArray)
        bytes = stored->toByteArray();
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        const QString reason = error.error != QJsonParseError::NoError ? error.errorString() : QStringLiteral("not a JSON object");
        log(QStringLiteral("[ShortcutManager] Failed to decode shortcuts: ") + reason + QStringLiteral(", using defaults"));
        m_shortcuts = defaultShortcuts();
        return;
    }
    // Member by member: a binding that cannot be read falls back to its
    // default alone, the user's other bindings stay.
    std::map<ShortcutAction, CustomShortcut> loaded;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        const std::optional<ShortcutAction> action = shortcutActionFromRawValue(it.key());
        if (!action)
            continue;
        QString problem;
        if (const std::optional<CustomShortcut> shortcut = CustomShortcut::fromJson(it.value(), &problem))
            loaded[*action] = *shortcut;
        else
            log(QStringLiteral("[ShortcutManager] Failed to decode shortcut \"%1\": %2, using its default").arg(it.key(), problem));
    }
    for (const auto& [action, shortcut] : defaultShortcuts())
        loaded.emplace(action, shortcut);
    m_shortcuts = std::move(loaded);
}

void ShortcutManager::save()
{
    QJsonObject object;
    for (const auto& [action, shortcut] : m_shortcuts)
        object.insert(shortcutActionRawValue(action), shortcut.toJson());
    SettingsStore::shared().setValue(userDefaultsKey, QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)));
}

void ShortcutManager::rebuildRegisteredShortcuts()
{
    QList<std::pair<quint16, quint64>> registered;
    for (ShortcutAction action : allShortcutActions()) {
        const CustomShortcut binding = shortcut(action);
        if (binding.isEnabled)
            registered.append({ binding.keyCode, binding.modifiers });
    }
    m_registered = std::move(registered);
}

void ShortcutManager::changed()
{
    save();
    rebuildRegisteredShortcuts();
    emit shortcutsChanged();
    NotificationHub::shared().post(QString::fromLatin1(Notifications::ShortcutsDidChange));
}

void ShortcutManager::setShortcut(ShortcutAction action, quint16 keyCode, quint64 modifiers)
{
    m_shortcuts[action] = CustomShortcut { keyCode, modifiers, true };
    changed();
}

void ShortcutManager::toggleShortcut(ShortcutAction action)
{
    CustomShortcut binding = shortcut(action);
    binding.isEnabled = !binding.isEnabled;
    m_shortcuts[action] = binding;
    changed();
}

void ShortcutManager::resetShortcut(ShortcutAction action)
{
    m_shortcuts[action] = defaultShortcuts().at(action);
    changed();
}

void ShortcutManager::resetAll()
{
    m_shortcuts = defaultShortcuts();
    changed();
}

std::optional<ShortcutAction> ShortcutManager::conflictingAction(quint16 keyCode, quint64 modifiers,
                                                                 ShortcutAction editing) const
{
    for (ShortcutAction other : allShortcutActions()) {
        if (other != editing && shortcut(other).matches(keyCode, modifiers))
            return other;
    }
    return std::nullopt;
}

std::optional<ShortcutAction> ShortcutManager::action(quint16 keyCode, quint64 flags) const
{
    for (ShortcutAction candidate : allShortcutActions()) {
        if (shortcut(candidate).matches(keyCode, flags))
            return candidate;
    }
    return std::nullopt;
}

bool ShortcutManager::lookupRegisteredShortcut(quint16 keyCode, quint64 flags) const
{
    for (const auto& [code, modifiers] : m_registered) {
        if (code == keyCode && (modifiers & ModifierFlag::shortcutMask) == (flags & ModifierFlag::shortcutMask))
            return true;
    }
    return false;
}

} // namespace parlen
