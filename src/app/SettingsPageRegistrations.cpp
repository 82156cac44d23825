#include "app/SettingsPageRegistrations.h"

#include "ui/settings/AboutSettingsTab.h"
#include "ui/settings/ApiSettingsTab.h"
#include "ui/settings/DictationSettingsTab.h"
#include "ui/settings/GeneralSettingsTab.h"
#include "ui/history/HistoryAndStatisticsTab.h"
#include "ui/library/LibraryPages.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/ShortcutSettingsTab.h"

namespace parlen {

// A page added here shows in the settings window; a page without a line shows
// its title only. See ui/settings/SettingsPages.h for what a page is given.
void registerSettingsPages()
{
    registerSettingsPage(SettingsTab::general, [] { return new GeneralSettingsTab; });
    registerSettingsPage(SettingsTab::dictation, [] { return new DictationSettingsTab; });
    registerSettingsPage(SettingsTab::presets, [] { return new PresetsSettingsTab; });
    registerSettingsPage(SettingsTab::dictionary, [] { return new DictionarySettingsTab; });
    registerSettingsPage(SettingsTab::textExpansion, [] { return new TextExpansionSettingsTab; });
    registerSettingsPage(SettingsTab::history, [] { return new HistoryAndStatisticsTab; });
    registerSettingsPage(SettingsTab::shortcuts, [] { return new ShortcutSettingsTab; });
    registerSettingsPage(SettingsTab::api, [] { return new ApiSettingsTab; });
    registerSettingsPage(SettingsTab::about, [] { return new AboutSettingsTab; });
}

} // namespace parlen
