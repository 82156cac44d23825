#include "ui/shell/AboutView.h"

#include "core/localization/LocalizationManager.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/ShellIcons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace parlen {

AboutFeatureRow::AboutFeatureRow(const QString& iconName, const QString& text, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    auto* symbol = new SymbolView(iconName, 14, QPalette::PlaceholderText, this);
    auto* frame = new QWidget(this);
    frame->setFixedWidth(20);
    auto* frameRow = new QHBoxLayout(frame);
    frameRow->setContentsMargins(0, 0, 0, 0);
    frameRow->addWidget(symbol, 0, Qt::AlignCenter);
    row->addWidget(frame);
    row->addWidget(makeLabel(text, AppFont::font(13), this), 1);
}

AboutView::AboutView(QWidget* parent) : AboutView(MakerContacts::configured(), parent) { }

AboutView::AboutView(const MakerContacts& contacts, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutView"));
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(20, 20, 20, 0);
    stack->setSpacing(20);
    stack->addStretch(1);

    auto* logo = new QLabel(this);
    logo->setPixmap(shellIcon(QStringLiteral("parlen")).pixmap(QSize(56, 56), devicePixelRatioF()));
    logo->setFixedSize(56, 56);
    stack->addWidget(logo, 0, Qt::AlignHCenter);

    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    names->addWidget(makeLabel(QStringLiteral("Parlen"), AppFont::font(28, QFont::Bold), this), 0, Qt::AlignHCenter);
    auto* version = new ToneLabel(L(LocalizedString::version) + QLatin1Char(' ') + appVersion(), AppFont::font(12), 0.4, this);
    version->setObjectName(QStringLiteral("versionLabel"));
    names->addWidget(version, 0, Qt::AlignHCenter);
    m_update = new UpdateCheckButton(AppFont::font(11), true, this);
    names->addWidget(m_update, 0, Qt::AlignHCenter);
    stack->addLayout(names);

    // ---- what the program does ----
    auto* features = new SettingsCard(this, 12);
    features->setObjectName(QStringLiteral("featuresBox"));
    features->cardLayout()->setContentsMargins(16, 16, 16, 16);
    features->cardLayout()->setSpacing(10);
    const std::pair<const char*, QString> rows[] {
        { "mic", L(LocalizedString::voiceInput) },
        // The right Super key is named whatever trigger key is chosen.
        { "keyboard", L(LocalizedString::keyRightCommand) + QLatin1Char(' ') + L(LocalizedString::triggerForDictation) },
        { "symbols/wand.and.stars", L(LocalizedString::customizablePresets) },
        { "book", L(LocalizedString::customDictionary) },
        { "clipboard", L(LocalizedString::autoTextInsert) },
    };
    for (const auto& [icon, text] : rows)
        features->cardLayout()->addWidget(new AboutFeatureRow(QString::fromLatin1(icon), text, features));
    stack->addWidget(features, 0, Qt::AlignHCenter);

    // ---- the community's totals, once there are any ----
    auto* statistics = new SettingsCard(this, 12);
    m_statistics = statistics;
    m_statistics->setObjectName(QStringLiteral("statisticsBox"));
    statistics->cardLayout()->setContentsMargins(12, 12, 12, 12);
    statistics->cardLayout()->setSpacing(8);
    auto* title = new ToneLabel(L(LocalizedString::communityStatsTitle), AppFont::caption(), 0.6, statistics);
    statistics->cardLayout()->addWidget(title, 0, Qt::AlignHCenter);
    auto* items = new QHBoxLayout;
    items->setSpacing(16);
    m_words = new CommunityStatItem(QString(), L(LocalizedString::communityWords), statistics);
    items->addWidget(m_words);
    m_hours = new CommunityStatItem(QString(), L(LocalizedString::communityHours), statistics);
    items->addWidget(m_hours);
    statistics->cardLayout()->addLayout(items);
    stack->addWidget(statistics, 0, Qt::AlignHCenter);
    followCommunityTotals(m_statistics, m_words, m_hours);

    stack->addStretch(1);

    // ---- made with, contacts ----
    auto* footer = new QWidget(this);
    auto* footerStack = new QVBoxLayout(footer);
    footerStack->setContentsMargins(0, 0, 0, 16);
    footerStack->setSpacing(12);
    footerStack->addWidget(makeMadeWithLine(contacts, AppFont::font(13), QFont::Normal, 0.6, 12, QPalette::PlaceholderText, footer), 0, Qt::AlignHCenter);
    m_contacts = makeContactRow(contacts, QStringLiteral("Web"), 8, footer);
    footerStack->addWidget(m_contacts, 0, Qt::AlignHCenter);
    stack->addWidget(footer, 0, Qt::AlignHCenter);
}

void AboutView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each time the window comes into view; the totals follow when they arrive.
    fetchCommunityTotals();
}

} // namespace parlen
