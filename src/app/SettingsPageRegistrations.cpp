#include "app/SettingsPageRegistrations.h"

#include "ui/settings/DictationSettingsTab.h"
#include "ui/settings/GeneralSettingsTab.h"
#include "ui/history/HistoryAndStatisticsTab.h"
#include "ui/library/LibraryPages.h"
#include "ui/settings/SettingsPages.h"

namespace parlen {

// A page added here shows in the settings window; a page without a line shows
// its title only. See ui/settings/SettingsPages.h for what a page is given.
void registerSettingsPages()
{
    registerSettingsPage(SettingsTab::general, [] { return new GeneralSettingsTab; });
    registerSettingsPage(SettingsTab::dictation, [] { return new DictationSettingsTab; });
    registerSettingsPage(SettingsTab::dictionary, [] { return new DictionarySettingsTab; });
    registerSettingsPage(SettingsTab::textExpansion, [] { return new TextExpansionSettingsTab; });
    registerSettingsPage(SettingsTab::history, [] { return new HistoryAndStatisticsTab; });
}

} // namespace parlen
