#include "ui/settings/SettingsSearch.h"

#include "core/localization/LocalizationManager.h"

#include <array>

namespace parlen {

namespace {
using K = LocalizedString;

const std::array<QList<LocalizedString>, allSettingsTabs.size()>& keyTable()
{
    static const std::array<QList<LocalizedString>, allSettingsTabs.size()> table { {
        { K::tabGeneral, K::generalTitle, K::permissionsTitle, K::appLanguage, K::langCzech, K::langSlovak,
          K::langEnglishUS, K::langEnglishUK, K::appearance, K::appearanceLight, K::appearanceDark,
          K::appearanceSystem, K::microphonePermission, K::accessibilityPermission, K::granted, K::notGranted,
          K::grant, K::openSettings, K::launchSection, K::launchAtLoginShort },
        { K::tabDictation, K::triggerKeyTitle, K::dictationLabel, K::commandsLabel },
        { K::tabShortcuts, K::keyboardShortcuts, K::shortcutsDescription, K::customizableShortcuts,
          K::styleShortcuts, K::pressShortcut, K::noShortcut, K::resetToDefaults },
        { K::tabPresets, K::presetsTitle, K::addPreset, K::appContextPresets, K::addContextualRule, K::addWebRule,
          K::addAppRule },
        { K::tabDictionary, K::dictionaryTitle, K::addWord },
        { K::tabTextExpansion, K::textExpansionTitle, K::addTextExpansion },
        { K::tabHistory, K::historyTitle, K::noHistory, K::clearHistory, K::exportData, K::exportPDF, K::exportCSV,
          K::exportJSON, K::today, K::thisWeek, K::thisMonth, K::allTime },
        { K::transcriptionApiKey, K::transcriptionApiKeyLink, K::openaiStylesApiKey, K::speechRecognition,
          K::textProcessing, K::textProcessingService, K::textProcessingModelLabel, K::workOffline, K::offlineMode,
          K::offlineSlowerOnIntel, K::speechToText },
        { K::tabAbout, K::version, K::voiceInput, K::triggerForDictation, K::customizablePresets,
          K::customDictionary, K::autoTextInsert },
    } };
    return table;
}

const std::array<QStringList, allSettingsTabs.size()>& extraWordTable()
{
    static const std::array<QStringList, allSettingsTabs.size()> table { {
        { QStringLiteral("mikrofon"), QStringLiteral("microphone"), QStringLiteral("accessibility"), QStringLiteral("přístupnost") },
        { QStringLiteral("command"), QStringLiteral("ctrl"), QStringLiteral("option"), QStringLiteral("fn"), QStringLiteral("shift"), QStringLiteral("caps lock") },
        { QStringLiteral("shortcut"), QStringLiteral("zkratka"), QStringLiteral("hotkey"), QStringLiteral("klávesová") },
        { QStringLiteral("ai"), QStringLiteral("gpt"), QStringLiteral("prompt"), QStringLiteral("openai") },
        { QStringLiteral("oprava"), QStringLiteral("correction") },
        { QStringLiteral("{datum}"), QStringLiteral("{čas}"), QStringLiteral("proměnné"), QStringLiteral("variables") },
        { QStringLiteral("csv"), QStringLiteral("pdf"), QStringLiteral("json"), QStringLiteral("export") },
        { QStringLiteral("api"), QStringLiteral("openai"), QStringLiteral("soniox"), QStringLiteral("anthropic"), QStringLiteral("claude"), QStringLiteral("key"), QStringLiteral("klíč"),
          QStringLiteral("offline"), QStringLiteral("whisper"), QStringLiteral("modely") },
        { QStringLiteral("parlen"), QStringLiteral("verze"), QStringLiteral("version") },
    } };
    return table;
}
} // namespace

const QList<LocalizedString>& searchKeywordKeys(SettingsTab tab)
{
    return keyTable()[size_t(tab)];
}

const QStringList& searchExtraWords(SettingsTab tab)
{
    return extraWordTable()[size_t(tab)];
}

QStringList searchKeywords(SettingsTab tab)
{
    QStringList keywords { settingsTabTitle(tab) };
    for (LocalizedString key : searchKeywordKeys(tab))
        keywords.append(L(key));
    keywords.append(searchExtraWords(tab));
    return keywords;
}

bool tabMatches(SettingsTab tab, const QString& lowerQuery)
{
    const QStringList keywords = searchKeywords(tab);
    return std::any_of(keywords.cbegin(), keywords.cend(),
                       [&](const QString& keyword) { return keyword.toLower().contains(lowerQuery); });
}

QList<SettingsTab> filteredTabs(const QList<SettingsTab>& tabs, const QString& searchText)
{
    if (searchText.isEmpty())
        return tabs;
    const QString query = searchText.toLower();
    QList<SettingsTab> result;
    for (SettingsTab tab : tabs) {
        if (tabMatches(tab, query))
            result.append(tab);
    }
    return result;
}

} // namespace parlen
