#include "ui/settings/ShortcutSettingsTab.h"

#include "core/localization/LocalizationManager.h"
#include "input/HotKeyManager.h"
#include "platform/KeyCodes.h"
#include "ui/settings/SettingsWidgets.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace parlen {

namespace {

bool isModifierKey(int key)
{
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
        return true;
    default:
        return false;
    }
}

// A key cap: the name on a rounded plate.
class KeyCapLabel : public QLabel {
public:
    KeyCapLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
    {
        setTextFormat(Qt::PlainText);
        setFont(AppFont::font(11, QFont::Medium));
        setAlignment(Qt::AlignCenter);
        setContentsMargins(6, 2, 6, 2);
        setMinimumWidth(22);
    }

protected:
    void paintEvent(QPaintEvent* event) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(AppColors::separator(palette()), 1));
        painter.setBrush(AppColors::hoverFill(palette()));
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
        painter.end();
        QLabel::paintEvent(event);
    }
};

// The record button: key caps, the prompt or the "none" text, on a plain button.
class RecordButton : public QAbstractButton {
public:
    explicit RecordButton(QWidget* parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(2);
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setPen(AppColors::withAlpha(AppColors::accent(palette()), 0.6));
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

// A text on a rounded plate (the prompt while recording, "none" while off).
QLabel* plateLabel(const QString& text, const QColor& textColor, const QColor& fill, const QColor& border, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(AppFont::font(12));
    label->setContentsMargins(8, 4, 8, 4);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: %2; border: 1px solid %3; border-radius: 6px; }")
                             .arg(textColor.name(QColor::HexArgb), fill.name(QColor::HexArgb), border.name(QColor::HexArgb)));
    return label;
}

} // namespace

bool isAcceptableShortcut(quint16 keyCode, quint64 modifiers)
{
    const quint64 held = modifiers & ModifierFlag::shortcutMask;
    if (held & (ModifierFlag::control | ModifierFlag::option | ModifierFlag::command))
        return true;
    const KeyInfo* info = keyInfo(keyCode);
    // Shift alone only with a key that types nothing; a bare key never.
    return held == ModifierFlag::shift && info && !info->equivalent;
}

// ---- row ----

ShortcutSettingsRow::ShortcutSettingsRow(ShortcutAction action, QWidget* parent) : QWidget(parent), m_action(action)
{
    setObjectName(QStringLiteral("shortcutRow_") + shortcutActionRawValue(action));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 8, 16, 8);
    row->setSpacing(10);
    m_caption = makeLabel(shortcutActionDisplayName(action), AppFont::body(), this);
    row->addWidget(m_caption);
    row->addStretch(1);
    m_record = new RecordButton(this);
    m_record->setAccessibleName(shortcutActionDisplayName(action));
    connect(m_record, &QAbstractButton::clicked, this, &ShortcutSettingsRow::recordRequested);
    row->addWidget(m_record);
    m_switch = new ToggleSwitch(this);
    m_switch->setAccessibleName(shortcutActionDisplayName(action));
    connect(m_switch, &QAbstractButton::clicked, this, &ShortcutSettingsRow::toggleRequested);
    row->addWidget(m_switch);
    m_reset = new SymbolButton(QStringLiteral("reset"), 11, QPalette::PlaceholderText, this);
    m_reset->setToolTip(L(LocalizedString::resetToDefaults));
    m_reset->setAccessibleName(L(LocalizedString::resetToDefaults));
    connect(m_reset, &QAbstractButton::clicked, this, &ShortcutSettingsRow::resetRequested);
    row->addWidget(m_reset);
}

void ShortcutSettingsRow::showShortcut(const CustomShortcut& shortcut, bool recording)
{
    m_caption->setForegroundRole(shortcut.isEnabled ? QPalette::WindowText : QPalette::PlaceholderText);
    m_switch->setChecked(shortcut.isEnabled);
    QLayout* caps = m_record->layout();
    while (QLayoutItem* item = caps->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    const QPalette& colours = palette();
    if (recording) {
        const QColor accent = AppColors::accent(colours);
        caps->addWidget(plateLabel(L(LocalizedString::pressShortcut), accent, AppColors::withAlpha(accent, 0.15),
                                   Qt::transparent, m_record));
    } else if (shortcut.isEnabled) {
        for (const auto& [part, isCap] : CustomShortcut::displayParts(shortcut.keyCode, shortcut.modifiers)) {
            (void)isCap;
            caps->addWidget(new KeyCapLabel(part, m_record));
        }
    } else {
        const QColor tertiary = AppColors::tertiaryLabel(colours);
        caps->addWidget(plateLabel(L(LocalizedString::noShortcut), tertiary, AppColors::controlBackground(colours),
                                   AppColors::withAlpha(tertiary, 0.3), m_record));
    }
    m_record->updateGeometry();
}

QStringList ShortcutSettingsRow::shownParts() const
{
    QStringList parts;
    for (QLabel* label : m_record->findChildren<QLabel*>())
        parts.append(label->text());
    return parts;
}

// ---- page ----

ShortcutSettingsTab::ShortcutSettingsTab(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new SettingsPage(L(LocalizedString::tabShortcuts), 14, this);
    layout->addWidget(page);

    auto addGroup = [this, page](LocalizedString title, const QList<ShortcutAction>& actions) {
        auto* group = new SettingsGroup(L(title));
        for (ShortcutAction action : actions) {
            auto* row = new ShortcutSettingsRow(action);
            connect(row, &ShortcutSettingsRow::recordRequested, this, [this, action] { startRecording(action); });
            connect(row, &ShortcutSettingsRow::toggleRequested, this, [this, action] { toggle(action); });
            connect(row, &ShortcutSettingsRow::resetRequested, this,
                    [action] { ShortcutManager::shared().resetShortcut(action); });
            group->addRow(row);
            if (action != actions.last())
                group->addDivider(16);
            m_rows.emplace(action, row);
        }
        page->addWidget(group);
    };
    const QList<ShortcutAction>& all = allShortcutActions();
    addGroup(LocalizedString::customizableShortcuts, all.mid(0, 4));
    addGroup(LocalizedString::styleShortcuts, all.mid(4));

    auto* footer = new QWidget;
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(0, 4, 0, 0);
    footerRow->addStretch(1);
    auto* resetAll = new QPushButton(L(LocalizedString::resetToDefaults), footer);
    resetAll->setObjectName(QStringLiteral("resetAllButton"));
    resetAll->setFont(AppFont::body());
    connect(resetAll, &QPushButton::clicked, this, [] { ShortcutManager::shared().resetAll(); });
    footerRow->addWidget(resetAll);
    m_resetAll = resetAll;
    page->addWidget(footer);

    connect(&ShortcutManager::shared(), &ShortcutManager::shortcutsChanged, this, &ShortcutSettingsTab::showShortcuts);
    showShortcuts();
}

ShortcutSettingsTab::~ShortcutSettingsTab()
{
    stopRecording();
}

void ShortcutSettingsTab::showShortcuts()
{
    const ShortcutManager& store = ShortcutManager::shared();
    for (const auto& [action, row] : m_rows)
        row->showShortcut(store.shortcut(action), m_recording == action);
}

void ShortcutSettingsTab::startRecording(ShortcutAction action)
{
    if (!m_recording) {
        qApp->installEventFilter(this);
        // The global shortcuts let go of their keys, so a taken combination reaches the recorder.
        HotKeyManager::shared().pauseMonitoring();
    }
    m_recording = action;
    showShortcuts();
}

void ShortcutSettingsTab::stopRecording()
{
    if (!m_recording)
        return;
    m_recording.reset();
    qApp->removeEventFilter(this);
    HotKeyManager::shared().resumeMonitoring();
    showShortcuts();
}

bool ShortcutSettingsTab::eventFilter(QObject* watched, QEvent* event)
{
    if (!m_recording || (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride))
        return QWidget::eventFilter(watched, event);
    // Every key press goes to the recorder: nothing else of the program sees it.
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    auto* key = static_cast<QKeyEvent*>(event);
    // A press is taken where it first arrives (the window, or a widget it is
    // sent to directly), so it is looked at once and reaches nothing else.
    if (key->isAutoRepeat())
        return true;
    if (key->key() == Qt::Key_Escape) {
        stopRecording();
        return true;
    }
    if (isModifierKey(key->key()))
        return true;
    const std::optional<RecordedKey> recorded = recordedKeyFromEvent(key);
    if (recorded && isAcceptableShortcut(recorded->keyCode, recorded->modifiers))
        record(recorded->keyCode, recorded->modifiers & ModifierFlag::shortcutMask);
    return true;
}

void ShortcutSettingsTab::record(quint16 keyCode, quint64 modifiers)
{
    const ShortcutAction action = *m_recording;
    ShortcutManager& store = ShortcutManager::shared();
    const std::optional<ShortcutAction> holder = store.conflictingAction(keyCode, modifiers, action);
    stopRecording();
    if (holder)
        showConflict(*holder);
    else
        store.setShortcut(action, keyCode, modifiers);
}

void ShortcutSettingsTab::toggle(ShortcutAction action)
{
    ShortcutManager& store = ShortcutManager::shared();
    const CustomShortcut shortcut = store.shortcut(action);
    // Switching a shortcut on must not give one combination to two actions.
    if (!shortcut.isEnabled) {
        if (const std::optional<ShortcutAction> holder = store.conflictingAction(shortcut.keyCode, shortcut.modifiers, action)) {
            showShortcuts();
            showConflict(*holder);
            return;
        }
    }
    store.toggleShortcut(action);
}

void ShortcutSettingsTab::showConflict(ShortcutAction holder)
{
    if (m_alert)
        m_alert->deleteLater();
    m_alert = new QMessageBox(QMessageBox::Warning, L(LocalizedString::keyboardShortcuts), shortcutActionDisplayName(holder),
                              QMessageBox::Ok, this);
    m_alert->setTextFormat(Qt::PlainText);
    m_alert->setAttribute(Qt::WA_DeleteOnClose);
    m_alert->open();
}

void ShortcutSettingsTab::hideEvent(QHideEvent* event)
{
    // A recorder left running would swallow every key of the program.
    stopRecording();
    QWidget::hideEvent(event);
}

} // namespace parlen
