#include "ui/settings/DesktopShortcutsSection.h"

#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "input/HotKeyManager.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/GlobalShortcuts.h"
#include "ui/settings/SettingsWidgets.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>

namespace parlen {

namespace {

QLabel* wrappedLabel(const QString& text, QPalette::ColorRole role = QPalette::WindowText)
{
    QLabel* label = makeLabel(text, AppFont::body(), nullptr, role);
    label->setWordWrap(true);
    return label;
}

// Commands to copy: fixed-width, selectable, never rich text.
QLabel* codeLabel(const QStringList& lines)
{
    auto* label = new QLabel(lines.join(QLatin1Char('\n')));
    label->setTextFormat(Qt::PlainText);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(12);
    label->setFont(font);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setContentsMargins(12, 0, 0, 0);
    return label;
}

// The key in a Wayfire binding. A modifier is bound by itself ("<super>"):
// Wayfire runs such a binding when the modifier is let go soon after its
// press with no other key or button between, so a shortcut with it never runs
// the command. It cannot tell the left key from the right one. A key binding
// of a modifier's own code (KEY_RIGHTMETA) would run at the press, also at
// the start of every shortcut with it. The others are no modifiers and take
// no part in shortcuts: they are bound by their input codes.
QString wayfireKeyName(TriggerKey key)
{
    switch (key) {
    case TriggerKey::rightShift:
        return QStringLiteral("<shift>");
    case TriggerKey::control:
        return QStringLiteral("<ctrl>");
    case TriggerKey::capsLock:
        return QStringLiteral("KEY_CAPSLOCK");
    case TriggerKey::fn:
        return QStringLiteral("KEY_FN");
    case TriggerKey::rightCommand:
        return QStringLiteral("<super>");
    case TriggerKey::rightOption:
        return QStringLiteral("<alt>");
    }
    return {};
}

QString boundTrigger(const QList<BoundShortcut>& bound, const QString& id)
{
    for (const BoundShortcut& shortcut : bound) {
        if (shortcut.id == id && !shortcut.trigger.isEmpty())
            return DesktopShortcutsSection::desktopKeyText(shortcut.trigger);
    }
    return L(LocalizedString::desktopShortcutsNoKey);
}

} // namespace

QString DesktopShortcutsSection::desktopKeyText(const QString& description)
{
    // The modifiers by the names desktops give them, in the order this program names them.
    static const std::pair<const char*, const char*> modifierNames[] = {
        { "ctrl", "Ctrl" },   { "control", "Ctrl" }, { "primary", "Ctrl" }, { "alt", "Alt" },
        { "super", "Super" }, { "meta", "Super" },   { "logo", "Super" },   { "win", "Super" },
        { "shift", "Shift" },
    };
    static const QStringList order { QStringLiteral("Ctrl"), QStringLiteral("Alt"), QStringLiteral("Super"),
                                     QStringLiteral("Shift") };
    QStringList parts;
    const QString text = description.trimmed();
    static const QRegularExpression accelerator(QStringLiteral("^((?:<[A-Za-z]+>)+)([^<>\\s]+)$"));
    if (const QRegularExpressionMatch match = accelerator.match(text); match.hasMatch()) {
        // GTK's form: "<Control><Alt>d".
        parts = match.captured(1).mid(1).chopped(1).split(QStringLiteral("><"));
        parts << match.captured(2);
    } else {
        parts = text.split(QLatin1Char('+'));
        if (text.endsWith(QStringLiteral("++"))) { // "Ctrl++": the plus key
            parts.removeLast();
            parts.last() = QStringLiteral("+");
        }
    }
    if (parts.size() < 2 || parts.last().isEmpty() || parts.last().contains(QLatin1Char(' ')))
        return description;
    QList<bool> held(order.size(), false);
    for (qsizetype i = 0; i + 1 < parts.size(); ++i) {
        const QString name = parts.at(i).trimmed().toLower();
        const auto known = std::find_if(std::begin(modifierNames), std::end(modifierNames),
                                        [&](const auto& entry) { return name == QLatin1String(entry.first); });
        if (known == std::end(modifierNames))
            return description;
        held[order.indexOf(QLatin1String(known->second))] = true;
    }
    QStringList named;
    for (qsizetype i = 0; i < order.size(); ++i)
        if (held.at(i))
            named << order.at(i);
    QString key = parts.last().trimmed();
    if (key.size() == 1)
        key = key.toUpper();
    else
        key[0] = key.at(0).toUpper();
    named << key;
    return named.join(QLatin1Char('+'));
}

bool DesktopShortcutsSection::isNeeded()
{
    return GlobalKeyMonitor::shared().availability() == GlobalKeyMonitor::Availability::waylandSession;
}

QStringList DesktopShortcutsSection::toggleLines()
{
    return { QStringLiteral("parlen-trigger --toggle"), QStringLiteral("parlen-trigger --command-toggle") };
}

QStringList DesktopShortcutsSection::swayLines(TriggerKey dictationKey, TriggerKey commandKey)
{
    // At the key's release: sway drops a release binding when another key
    // came between its press and release, so a shortcut with the key runs
    // nothing. A binding at the press would start a recording that the
    // shortcut's release never ends.
    QStringList lines;
    for (const auto& [key, argument] : { std::pair { dictationKey, QStringLiteral("--toggle") },
                                         std::pair { commandKey, QStringLiteral("--command-toggle") } })
        lines << QStringLiteral("bindsym --release %1 exec parlen-trigger %2").arg(triggerKeyKeysymName(key), argument);
    return lines;
}

QStringList DesktopShortcutsSection::wayfireLines(TriggerKey dictationKey, TriggerKey commandKey)
{
    return { QStringLiteral("[command]"), QStringLiteral("binding_parlen = %1").arg(wayfireKeyName(dictationKey)),
             QStringLiteral("command_parlen = parlen-trigger --toggle"),
             QStringLiteral("binding_parlen_command = %1").arg(wayfireKeyName(commandKey)),
             QStringLiteral("command_parlen_command = parlen-trigger --command-toggle") };
}

QStringList DesktopShortcutsSection::labwcLines(TriggerKey dictationKey, TriggerKey commandKey)
{
    QStringList lines;
    for (const auto& [key, argument] : { std::pair { dictationKey, QStringLiteral("--toggle") },
                                         std::pair { commandKey, QStringLiteral("--command-toggle") } }) {
        lines << QStringLiteral("<keybind key=\"%1\" onRelease=\"yes\">").arg(triggerKeyKeysymName(key))
              << QStringLiteral("  <action name=\"Execute\" command=\"parlen-trigger %1\"/>").arg(argument)
              << QStringLiteral("</keybind>");
    }
    return lines;
}

DesktopShortcutsSection::DesktopShortcutsSection(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new SettingsGroup(L(LocalizedString::desktopShortcutsTitle), this);
    layout->addWidget(group);

    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("desktopShortcutsBody"));
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(16, 12, 16, 12);
    column->setSpacing(8);

    m_bound = wrappedLabel(QString());
    m_bound->setObjectName(QStringLiteral("desktopShortcutsBound"));
    column->addWidget(m_bound);
    auto* configure = new QPushButton(L(LocalizedString::desktopShortcutsChange));
    configure->setObjectName(QStringLiteral("desktopShortcutsConfigure"));
    configure->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(configure, &QPushButton::clicked, this, [] { GlobalShortcuts::shared().configure(); });
    m_configure = configure;
    column->addWidget(configure);

    column->addWidget(wrappedLabel(L(LocalizedString::desktopShortcutsIntro)));
    column->addWidget(wrappedLabel(L(LocalizedString::desktopShortcutsGnome), QPalette::PlaceholderText));
    column->addWidget(codeLabel(toggleLines()));
    column->addWidget(wrappedLabel(L(LocalizedString::desktopShortcutsKde), QPalette::PlaceholderText));
    column->addWidget(wrappedLabel(L(LocalizedString::desktopShortcutsSway), QPalette::PlaceholderText));
    m_sway = codeLabel({});
    m_sway->setObjectName(QStringLiteral("desktopShortcutsSway"));
    column->addWidget(m_sway);
    column->addWidget(wrappedLabel(L(LocalizedString::desktopShortcutsWayfire), QPalette::PlaceholderText));
    m_wayfire = codeLabel({});
    m_wayfire->setObjectName(QStringLiteral("desktopShortcutsWayfire"));
    column->addWidget(m_wayfire);
    column->addWidget(wrappedLabel(L(LocalizedString::desktopShortcutsLabwc), QPalette::PlaceholderText));
    m_labwc = codeLabel({});
    m_labwc->setObjectName(QStringLiteral("desktopShortcutsLabwc"));
    column->addWidget(m_labwc);
    group->addRow(body);

    GlobalShortcuts& shortcuts = GlobalShortcuts::shared();
    connect(&shortcuts, &GlobalShortcuts::stateChanged, this, &DesktopShortcutsSection::refresh);
    connect(&shortcuts, &GlobalShortcuts::boundShortcutsChanged, this, &DesktopShortcutsSection::refresh);
    connect(&HotKeyManager::shared(), &HotKeyManager::isMonitoringAvailableChanged, this, &DesktopShortcutsSection::refresh);
    AppState& store = AppState::shared();
    connect(&store, &AppState::triggerKeyChanged, this, &DesktopShortcutsSection::refresh, Qt::QueuedConnection);
    connect(&store, &AppState::commandTriggerKeyChanged, this, &DesktopShortcutsSection::refresh, Qt::QueuedConnection);
    refresh();
}

void DesktopShortcutsSection::refresh()
{
    setVisible(isNeeded());
    GlobalShortcuts& shortcuts = GlobalShortcuts::shared();
    const bool active = shortcuts.state() == GlobalShortcuts::State::active;
    const QList<BoundShortcut> bound = shortcuts.boundShortcuts();
    m_bound->setText(L(LocalizedString::desktopShortcutsBound)
                         .arg(boundTrigger(bound, QStringLiteral("dictation")), boundTrigger(bound, QStringLiteral("command"))));
    m_bound->setVisible(active);
    m_configure->setVisible(active && shortcuts.canConfigure());
    const HotKeyManager& keys = HotKeyManager::shared();
    m_sway->setText(swayLines(keys.currentTriggerKey(), keys.currentCommandKey()).join(QLatin1Char('\n')));
    m_wayfire->setText(wayfireLines(keys.currentTriggerKey(), keys.currentCommandKey()).join(QLatin1Char('\n')));
    m_labwc->setText(labwcLines(keys.currentTriggerKey(), keys.currentCommandKey()).join(QLatin1Char('\n')));
}

} // namespace parlen
