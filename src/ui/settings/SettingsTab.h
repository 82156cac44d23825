#pragma once
// The nine pages of the settings window, in the order of its sidebar. A page
// is stored (under "selectedSettingsTab") and asked for by its raw value,
// e.g. "presets".

#include <QString>

#include <array>
#include <optional>

namespace parlen {

enum class SettingsTab { general, dictation, shortcuts, presets, dictionary, textExpansion, history, api, about };

inline constexpr std::array<SettingsTab, 9> allSettingsTabs { SettingsTab::general,  SettingsTab::dictation,
                                                               SettingsTab::shortcuts, SettingsTab::presets,
                                                               SettingsTab::dictionary, SettingsTab::textExpansion,
                                                               SettingsTab::history,  SettingsTab::api,
                                                               SettingsTab::about };

// "general", "dictation", "shortcuts", "presets", "dictionary",
// "textExpansion", "history", "api", "about".
QString settingsTabRawValue(SettingsTab tab);
// Exactly one of the nine raw values gives its page; anything else gives none.
std::optional<SettingsTab> settingsTabFromRawValue(const QString& raw);
// The page's title in the current interface language ("Modely" for the
// models page in every language).
QString settingsTabTitle(SettingsTab tab);
// The name of the page's sidebar icon (see settingsIcon).
QString settingsTabIconName(SettingsTab tab);

} // namespace parlen
