#pragma once
// The menu bar of the program's main window (the settings window): Parlen
// (About, Settings…, update checks, Hide, Quit), File (transcript history,
// backup export and import, Close Window), Dictation, Edit, Window and Help
// (setup assistant, keyboard shortcuts, developer messages, the web site).
// Titles are looked up when the menus are built, so a rebuild follows the
// interface language.
//
// The Dictation menu is filled each time it opens: the styles with their
// keys and the selected one checked, the microphones with the chosen one
// checked, offline mode (where it is offered) and voice activation.

#include <QMenu>

#include <functional>
#include <memory>
#include <vector>

namespace parlen {

struct MainMenuCommands {
    std::function<void()> showAbout;
    std::function<void()> showSettings;
    std::function<void()> checkForUpdates;
    std::function<void()> hideApplication;
    std::function<void()> quit;
    std::function<void()> showTranscriptHistory;
    std::function<void()> exportSettings;
    std::function<void()> importSettings;
    std::function<void()> showOnboarding;
    std::function<void()> showKeyboardShortcuts;
    std::function<void()> showDeveloperMessages;
    // Empty: the program has no web site to visit and the item is left out.
    std::function<void()> openWebsite;
    // Without an update feed the update item says that updates come through
    // the package manager, and cannot be chosen.
    bool updatesConfigured = true;
};

// The top-level menus, in menu-bar order.
std::vector<std::unique_ptr<QMenu>> buildMainMenu(const MainMenuCommands& commands);

// Replaces the Dictation menu's items (done whenever it opens).
void fillDictationMenu(QMenu* menu);

// The key of the stored microphone choice (a device id).
inline const char* const selectedAudioInputDeviceKey = "selectedAudioInputDevice";

} // namespace parlen
