#include "ui/shell/KeyboardShortcutsView.h"

#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "input/ShortcutManager.h"
#include "platform/DesktopFacts.h"
#include "ui/shell/KeyCap.h"
#include "ui/shell/ShellLabels.h"
#include "ui/shell/ShellIcons.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace parlen {

namespace {

// The row of a global shortcut, or none while it is switched off.
std::optional<ShortcutRow> shortcutRow(ShortcutAction action, LocalizedString result)
{
    const CustomShortcut shortcut = ShortcutManager::shared().shortcut(action);
    if (!shortcut.isEnabled)
        return std::nullopt;
    return ShortcutRow { CustomShortcut::displayParts(shortcut.keyCode, shortcut.modifiers), L(result) };
}

} // namespace

QString ShortcutRow::accessibleText() const
{
    QStringList parts;
    for (const auto& part : keys)
        parts << part.first;
    return parts.join(QLatin1Char(' ')) + QStringLiteral(": ") + result;
}

QString triggerKeyCapText(TriggerKey key)
{
    switch (key) {
    case TriggerKey::rightShift:
        return QStringLiteral("Shift");
    case TriggerKey::control:
        return QStringLiteral("Ctrl");
    case TriggerKey::capsLock:
        return QStringLiteral("Caps Lock");
    case TriggerKey::fn:
        return QStringLiteral("Fn");
    case TriggerKey::rightCommand:
        return QStringLiteral("Super");
    case TriggerKey::rightOption:
        return desktop::rightAltIsAltGr() ? QStringLiteral("AltGr") : QStringLiteral("Alt");
    }
    return {};
}

QList<std::pair<QString, bool>> triggerKeyParts(TriggerKey key, const QString& actionWord)
{
    QList<std::pair<QString, bool>> parts;
    const QString cap = triggerKeyCapText(key);
    // Only the right-hand key of these starts a dictation here (AltGr has no left twin).
    const bool rightHand = key == TriggerKey::rightShift || key == TriggerKey::control || key == TriggerKey::rightCommand
        || (key == TriggerKey::rightOption && cap != QLatin1String("AltGr"));
    if (rightHand)
        parts.append({ L(LocalizedString::rightKey), false });
    parts.append({ cap, true });
    parts.append({ actionWord, false });
    return parts;
}

CheatSheetContent cheatSheetContent()
{
    const AppState& store = AppState::shared();
    const TriggerKey dictationKey = triggerKeyFromRawValue(store.triggerKey()).value_or(TriggerKey::rightCommand);
    const TriggerKey commandKey = triggerKeyFromRawValue(store.commandTriggerKey()).value_or(TriggerKey::control);
    const QString hold = L(LocalizedString::hold);
    const QString doubleTap = L(LocalizedString::doubleClick);

    CheatSheetContent content;
    content.basic = {
        { triggerKeyParts(dictationKey, hold), L(LocalizedString::startsRecording) },
        { triggerKeyParts(dictationKey, doubleTap), L(LocalizedString::startsHandsfree) },
        { triggerKeyParts(commandKey, hold), L(LocalizedString::startsCommands) },
        { triggerKeyParts(commandKey, doubleTap), L(LocalizedString::startsHandsfreeCommands) },
    };
    const std::pair<ShortcutAction, LocalizedString> advanced[] = {
        { ShortcutAction::showHistory, LocalizedString::opensHistory },
        { ShortcutAction::toggleOffline, LocalizedString::togglesOffline },
        { ShortcutAction::cycleModel, LocalizedString::switchesAIModel },
    };
    for (const auto& [action, result] : advanced) {
        if (std::optional<ShortcutRow> row = shortcutRow(action, result))
            content.advanced << *row;
    }
    // One row stands for the nine preset shortcuts: their key becomes "1-9".
    if (std::optional<ShortcutRow> row = shortcutRow(ShortcutAction::selectPreset1, LocalizedString::changesTextFormat)) {
        const CustomShortcut shortcut = ShortcutManager::shared().shortcut(ShortcutAction::selectPreset1);
        if (CustomShortcut::keyDisplayName(shortcut.keyCode) && !row->keys.isEmpty())
            row->keys.removeLast();
        row->keys.append({ QStringLiteral("1-9"), true });
        content.advanced << *row;
    }
    return content;
}

KeyboardShortcutsView::KeyboardShortcutsView(std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), m_onClose(std::move(onClose))
{
    setObjectName(QStringLiteral("keyboardShortcutsView"));
    setMinimumWidth(cardWidth);
    auto* card = new QVBoxLayout(this);
    card->setContentsMargins(0, 0, 0, 0);
    card->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 12, 12);
    m_title = plainLabel(QString(), 13, QFont::DemiBold, TextTone::primary, this);
    header->addWidget(m_title);
    header->addStretch(1);
    auto* close = new QToolButton(this);
    close->setAutoRaise(true);
    close->setIcon(shellIcon(QStringLiteral("close-circle")));
    close->setIconSize(QSize(20, 20));
    close->setCursor(Qt::PointingHandCursor);
    close->setAccessibleName(L(LocalizedString::close));
    connect(close, &QToolButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });
    header->addWidget(close);
    card->addLayout(header);

    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setFixedHeight(1);
    QPalette dividerPalette = divider->palette();
    dividerPalette.setColor(QPalette::WindowText, dividerPalette.color(QPalette::Mid));
    divider->setPalette(dividerPalette);
    card->addWidget(divider);

    m_content = new QVBoxLayout;
    m_content->setContentsMargins(16, 16, 16, 16);
    m_content->setSpacing(20);
    card->addLayout(m_content);

    connect(&AppState::shared(), &AppState::triggerKeyChanged, this, &KeyboardShortcutsView::rebuild);
    connect(&AppState::shared(), &AppState::commandTriggerKeyChanged, this, &KeyboardShortcutsView::rebuild);
    connect(&ShortcutManager::shared(), &ShortcutManager::shortcutsChanged, this, &KeyboardShortcutsView::rebuild);
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this,
            &KeyboardShortcutsView::rebuild);
    rebuild();
}

void KeyboardShortcutsView::rebuild()
{
    m_title->setText(L(LocalizedString::keyboardShortcuts));
    while (QLayoutItem* item = m_content->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    const CheatSheetContent content = cheatSheetContent();
    addSection(L(LocalizedString::basicShortcuts), content.basic);
    addSection(L(LocalizedString::advancedShortcuts), content.advanced);
    adjustSize();
    if (window() && window() != this)
        window()->adjustSize();
}

void KeyboardShortcutsView::addSection(const QString& heading, const QList<ShortcutRow>& rows)
{
    auto* section = new QWidget(this);
    auto* layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(plainLabel(heading, 11, QFont::DemiBold, TextTone::secondary, section));
    // One grid for the section, so that the results line up.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(8);
    grid->setColumnMinimumWidth(0, 160);
    grid->setColumnStretch(2, 1);
    for (int r = 0; r < rows.size(); ++r) {
        const ShortcutRow& row = rows.at(r);
        auto* keys = new QWidget(section);
        keys->setAccessibleName(row.accessibleText());
        auto* keysLayout = new QHBoxLayout(keys);
        keysLayout->setContentsMargins(0, 0, 0, 0);
        keysLayout->setSpacing(4);
        for (const auto& [text, isCap] : row.keys) {
            if (isCap)
                keysLayout->addWidget(new KeyCap(text, keys));
            else
                keysLayout->addWidget(plainLabel(text, 12, QFont::Normal, TextTone::secondary, keys));
        }
        keysLayout->addStretch(1);
        grid->addWidget(keys, r, 0);
        grid->addWidget(plainLabel(row.result, 13, QFont::Normal, TextTone::primary, section), r, 1);
    }
    layout->addLayout(grid);
    m_content->addWidget(section);
}

void KeyboardShortcutsView::paintEvent(QPaintEvent*)
{
    // The card: the window colour inside a rounded outline.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    painter.setPen(QPen(palette().color(QPalette::Mid), 1));
    painter.setBrush(palette().color(QPalette::Window));
    painter.drawRoundedRect(box, 16, 16);
}

void KeyboardShortcutsView::mousePressEvent(QMouseEvent* event)
{
    // The card is moved by dragging its background.
    if (event->button() == Qt::LeftButton && window()->windowHandle()) {
        window()->windowHandle()->startSystemMove();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

} // namespace parlen
