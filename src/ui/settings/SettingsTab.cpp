#include "ui/settings/SettingsTab.h"

#include "core/localization/LocalizationManager.h"

namespace parlen {

namespace {
struct TabInfo {
    const char* raw;
    LocalizedString title;
    const char* icon;
};

const TabInfo& info(SettingsTab tab)
{
    static const std::array<TabInfo, 9> table { {
        { "general", LocalizedString::tabGeneral, "gear" },
        { "dictation", LocalizedString::tabDictation, "mic" },
        { "shortcuts", LocalizedString::tabShortcuts, "command" },
        { "presets", LocalizedString::tabPresets, "sparkles" },
        { "dictionary", LocalizedString::tabDictionary, "book" },
        { "textExpansion", LocalizedString::tabTextExpansion, "text-plus" },
        { "history", LocalizedString::tabHistory, "clock" },
        { "api", LocalizedString::tabModels, "cpu" },
        { "about", LocalizedString::tabAbout, "info" },
    } };
    return table[size_t(tab)];
}
} // namespace

QString settingsTabRawValue(SettingsTab tab)
{
    return QString::fromLatin1(info(tab).raw);
}

std::optional<SettingsTab> settingsTabFromRawValue(const QString& raw)
{
    for (SettingsTab tab : allSettingsTabs) {
        if (raw == QLatin1String(info(tab).raw))
            return tab;
    }
    return std::nullopt;
}

QString settingsTabTitle(SettingsTab tab)
{
    return L(info(tab).title);
}

QString settingsTabIconName(SettingsTab tab)
{
    return QString::fromLatin1(info(tab).icon);
}

} // namespace parlen
