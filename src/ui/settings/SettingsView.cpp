#include "ui/settings/SettingsView.h"

#include "core/localization/LocalizationManager.h"
#include "platform/UserDefaults.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>

#include <array>

namespace parlen {

namespace {
struct TabInfo {
    SettingsView::SettingsTab tab;
    const char* raw;
    LocalizedString title;
};

constexpr std::array<TabInfo, 9> tabs { {
    { SettingsView::SettingsTab::general, "general", LocalizedString::tabGeneral },
    { SettingsView::SettingsTab::dictation, "dictation", LocalizedString::tabDictation },
    { SettingsView::SettingsTab::shortcuts, "shortcuts", LocalizedString::tabShortcuts },
    { SettingsView::SettingsTab::presets, "presets", LocalizedString::tabPresets },
    { SettingsView::SettingsTab::dictionary, "dictionary", LocalizedString::tabDictionary },
    { SettingsView::SettingsTab::textExpansion, "textExpansion", LocalizedString::tabTextExpansion },
    { SettingsView::SettingsTab::history, "history", LocalizedString::tabHistory },
    { SettingsView::SettingsTab::api, "api", LocalizedString::tabServices },
    { SettingsView::SettingsTab::about, "about", LocalizedString::tabAbout },
} };
} // namespace

QString SettingsView::tabRawValue(SettingsTab tab)
{
    return QString::fromLatin1(tabs[size_t(tab)].raw);
}

std::optional<SettingsView::SettingsTab> SettingsView::tabFromRawValue(const QString& raw)
{
    for (const TabInfo& info : tabs) {
        if (raw == QLatin1String(info.raw))
            return info.tab;
    }
    return std::nullopt;
}

SettingsView::SettingsTab SettingsView::storedTab()
{
    return tabFromRawValue(UserDefaults::shared().string(selectedTabKey, QString())).value_or(SettingsTab::general);
}

SettingsView::SettingsView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsView"));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_sidebar = new QListWidget(this);
    m_sidebar->setFixedWidth(210);
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setAccessibleName(L(LocalizedString::settings));
    m_pages = new QStackedWidget(this);
    for (const TabInfo& info : tabs) {
        m_sidebar->addItem(L(info.title));
        auto* page = new QLabel(L(info.title), m_pages);
        page->setTextFormat(Qt::PlainText);
        page->setAlignment(Qt::AlignCenter);
        m_pages->addWidget(page);
    }
    layout->addWidget(m_sidebar);
    layout->addWidget(m_pages, 1);
    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        if (row < 0)
            return;
        m_pages->setCurrentIndex(row);
        UserDefaults::shared().setValue(selectedTabKey, tabRawValue(tabs[size_t(row)].tab));
    });
    showStoredTab();
}

void SettingsView::showStoredTab()
{
    selectTab(storedTab());
}

void SettingsView::selectTab(SettingsTab tab)
{
    m_sidebar->setCurrentRow(int(tab));
    m_pages->setCurrentIndex(int(tab));
}

SettingsView::SettingsTab SettingsView::currentTab() const
{
    return tabs[size_t(std::max(0, m_pages->currentIndex()))].tab;
}

} // namespace parlen
