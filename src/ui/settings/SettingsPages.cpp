#include "ui/settings/SettingsPages.h"

#include "ui/settings/SettingsWidgets.h"

namespace parlen {

namespace {
std::array<SettingsPageFactory, allSettingsTabs.size()>& factories()
{
    static std::array<SettingsPageFactory, allSettingsTabs.size()> table;
    return table;
}
} // namespace

void registerSettingsPage(SettingsTab tab, SettingsPageFactory factory)
{
    factories()[size_t(tab)] = std::move(factory);
}

bool hasSettingsPage(SettingsTab tab)
{
    return bool(factories()[size_t(tab)]);
}

QWidget* makeSettingsPage(SettingsTab tab)
{
    if (const SettingsPageFactory& factory = factories()[size_t(tab)]) {
        if (QWidget* page = factory())
            return page;
    }
    // Nothing to show yet but the page's title.
    auto* placeholder = new SettingsPage(settingsTabTitle(tab));
    placeholder->setObjectName(QStringLiteral("placeholderPage"));
    return placeholder;
}

ScopedSettingsPages::ScopedSettingsPages() : m_saved(factories()) { }

ScopedSettingsPages::~ScopedSettingsPages()
{
    factories() = m_saved;
}

} // namespace parlen
