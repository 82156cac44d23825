#include "ui/shell/PermissionRequestView.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/system/PermissionsManager.h"
#include "platform/SettingsStore.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/ShellLabels.h"
#include "ui/shell/ShellIcons.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace parlen {

namespace {

QLabel* symbolLabel(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setFixedWidth(30);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void setSymbol(QLabel* label, const QString& resource, int size)
{
    label->setPixmap(shellIcon(resource).pixmap(QSize(size, size), label->devicePixelRatioF()));
}

} // namespace

PermissionRequestView::PermissionRequestView(bool inOnboarding, QWidget* parent)
    : QWidget(parent), m_inOnboarding(inOnboarding)
{
    setObjectName(QStringLiteral("permissionRequestView"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(15, 16, 15, 16);
    outer->setSpacing(20);

    // Header.
    auto* header = new QVBoxLayout;
    header->setSpacing(4);
    auto* shield = new QLabel(this);
    shield->setAlignment(Qt::AlignCenter);
    setSymbol(shield, QStringLiteral("shield"), 48);
    header->addWidget(shield);
    QLabel* title = plainLabel(L(LocalizedString::permNeeded), 20, QFont::Bold, TextTone::primary, this);
    title->setWordWrap(true);
    title->setAlignment(Qt::AlignCenter);
    title->setAccessibleName(title->text());
    header->addWidget(title);
    outer->addLayout(header);

    // The two rows.
    auto* rows = new QVBoxLayout;
    rows->setSpacing(12);
    rows->setContentsMargins(12, 0, 12, 0);
    m_microphone = makeRow(L(LocalizedString::permMicrophone), L(LocalizedString::permMicrophoneDesc),
                           L(LocalizedString::permMicrophoneHowTo));
    // What it does on this desktop: text goes in without it; the caret's
    // context and the website rules need it.
    m_accessibility = makeRow(L(LocalizedString::permAccessibility), L(LocalizedString::accessibilityLinuxDescription),
                              L(LocalizedString::permAccessibilityHowTo));
    for (const Row* row : { &m_microphone, &m_accessibility }) {
        rows->addWidget(row->frame);
        rows->addWidget(row->howTo);
    }
    outer->addLayout(rows);
    outer->addStretch(1);

    // Footer.
    m_continue = new PrimaryButton(L(LocalizedString::permContinue), this);
    m_continue->setAccessibleName(m_continue->text());
    connect(m_continue, &QPushButton::clicked, this, [] {
        if (!PermissionsManager::shared().hasAccessibility())
            SettingsStore::shared().setValue(withoutAccessibilityKey, true);
        if (AppDelegate* delegate = AppDelegate::shared())
            delegate->permissionsDidComplete();
    });
    auto* continueRow = new QHBoxLayout;
    continueRow->setContentsMargins(12, 0, 12, 0);
    continueRow->addWidget(m_continue);
    outer->addLayout(continueRow);
    m_grantBoth = plainLabel(L(LocalizedString::permGrantBoth), 11, QFont::Normal, TextTone::secondary, this);
    m_grantBoth->setAlignment(Qt::AlignCenter);
    m_grantBoth->setWordWrap(true);
    outer->addWidget(m_grantBoth);

    connect(m_microphone.allow, &QPushButton::clicked, this, &PermissionRequestView::requestMicrophone);
    connect(m_accessibility.allow, &QPushButton::clicked, this, [] { PermissionsManager::shared().requestAccessibility(); });
    PermissionsManager& permissions = PermissionsManager::shared();
    connect(&permissions, &PermissionsManager::hasMicrophoneChanged, this, &PermissionRequestView::refresh);
    connect(&permissions, &PermissionsManager::hasAccessibilityChanged, this, &PermissionRequestView::refresh);
    refresh();
}

PermissionRequestView::Row PermissionRequestView::makeRow(const QString& title, const QString& description,
                                                          const QString& howTo)
{
    Row row;
    row.frame = new RoundedPanel(this);
    row.frame->setObjectName(QStringLiteral("permissionRow"));
    row.frame->setAccessibleName(title);

    auto* layout = new QHBoxLayout(row.frame);
    layout->setContentsMargins(12, 12, 12, 12);
    row.symbol = symbolLabel(row.frame);
    layout->addWidget(row.symbol);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(plainLabel(title, 13, QFont::Medium, TextTone::primary, row.frame));
    QLabel* detail = plainLabel(description, 11, QFont::Normal, TextTone::secondary, row.frame);
    detail->setWordWrap(true);
    texts->addWidget(detail);
    layout->addLayout(texts, 1);
    row.grantedMark = symbolLabel(row.frame);
    setSymbol(row.grantedMark, QStringLiteral("check-circle"), 20);
    layout->addWidget(row.grantedMark);
    row.allow = new PrimaryButton(L(LocalizedString::permAllow), row.frame);
    row.allow->setAccessibleName(L(LocalizedString::permAllow) + QLatin1Char(' ') + title);
    layout->addWidget(row.allow);

    row.howTo = plainLabel(howTo, 11, QFont::Normal, TextTone::secondary, this);
    row.howTo->setWordWrap(true);
    row.howTo->setContentsMargins(4, 0, 4, 0);
    return row;
}

void PermissionRequestView::refresh()
{
    const PermissionsManager& permissions = PermissionsManager::shared();
    const auto show = [](const Row& row, bool granted, const QString& missingSymbol) {
        setSymbol(row.symbol, granted ? QStringLiteral("check-circle") : missingSymbol, 22);
        row.grantedMark->setVisible(granted);
        row.allow->setVisible(!granted);
        row.howTo->setVisible(!granted);
        row.frame->setAccessibleDescription(L(granted ? LocalizedString::granted : LocalizedString::notGranted));
    };
    show(m_microphone, permissions.hasMicrophone(), QStringLiteral("microphone"));
    show(m_accessibility, permissions.hasAccessibility(), QStringLiteral("accessibility"));
    m_microphone.allow->setEnabled(!m_isRequestingMic);
    const bool both = permissions.hasMicrophone() && permissions.hasAccessibility();
    // The microphone is what dictation cannot do without; accessibility only
    // adds to it, so the user may go on without it.
    m_continue->setVisible(permissions.hasMicrophone() && !m_inOnboarding);
    m_continue->setText(L(both ? LocalizedString::permContinue : LocalizedString::continueWithoutAccessibility));
    m_continue->setAccessibleName(m_continue->text());
    m_grantBoth->setVisible(!permissions.hasMicrophone() || m_inOnboarding);
    if (m_inOnboarding) {
        m_grantBoth->setText(both ? QStringLiteral("✓ ") + L(LocalizedString::allPermissionsGranted)
                                  : L(LocalizedString::permGrantBoth));
        QPalette palette = m_grantBoth->palette();
        palette.setColor(QPalette::WindowText, both ? QColor(0x2e, 0xa0, 0x43) : this->palette().color(QPalette::PlaceholderText));
        m_grantBoth->setPalette(palette);
    }
}

bool PermissionRequestView::isNeeded()
{
    const PermissionsManager& permissions = PermissionsManager::shared();
    if (!permissions.hasMicrophone())
        return true;
    return !permissions.hasAccessibility() && !SettingsStore::shared().boolean(withoutAccessibilityKey, false);
}

void PermissionRequestView::requestMicrophone()
{
    if (m_isRequestingMic)
        return;
    m_isRequestingMic = true;
    refresh();
    QPointer<PermissionRequestView> self(this);
    [](QPointer<PermissionRequestView> self) -> QCoro::Task<> {
        co_await PermissionsManager::shared().requestMicrophone();
        if (!self)
            co_return;
        self->m_isRequestingMic = false;
        self->refresh();
    }(self);
}

void PermissionRequestView::tick()
{
    PermissionsManager& permissions = PermissionsManager::shared();
    permissions.checkPermissions();
    // The window is done once both are granted; the onboarding page keeps
    // following them while it is shown.
    if (!m_inOnboarding && permissions.hasMicrophone() && permissions.hasAccessibility())
        m_permissionTimer.cancel();
}

void PermissionRequestView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    refresh();
    m_permissionTimer = Clock::shared().repeating(pollInterval, this, [this] { tick(); });
}

void PermissionRequestView::hideEvent(QHideEvent* event)
{
    m_permissionTimer.cancel();
    QWidget::hideEvent(event);
}

} // namespace parlen
