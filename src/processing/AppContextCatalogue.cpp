// The application catalogue of the rule editor: the applications the user
// can pick, and the preset proposed for a picked one.
#include "processing/AppContextService.h"

#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "platform/ApplicationWorkspace.h"

#include <QCollator>
#include <QLocale>
#include <QSet>

#include <algorithm>

namespace parlen {

namespace {

struct Suggestion {
    const char* desktopId;
    const char* application; // for the reader; the lookup uses the id only
    const char* presetName;
};

// Searched in order; the first row for the id counts.
const QList<Suggestion>& suggestionTable()
{
    static const QList<Suggestion> table {
        { "thunderbird", "Thunderbird", "Email" },
        { "org.mozilla.Thunderbird", "Thunderbird", "Email" },
        { "org.gnome.Evolution", "Evolution", "Email" },
        { "org.gnome.Geary", "Geary", "Email" },
        { "org.telegram.desktop", "Telegram", "Zpráva" },
        { "signal-desktop", "Signal", "Zpráva" },
        { "com.github.eneshecan.WhatsAppForLinux", "WhatsApp", "Zpráva" },
        { "slack", "Slack", "Zpráva" },
        { "com.slack.Slack", "Slack", "Zpráva" },
        { "discord", "Discord", "Zpráva" },
        { "com.discordapp.Discord", "Discord", "Zpráva" },
        { "org.gnome.Notes", "Poznámky", "Přepis" },
        { "org.kde.knotes", "KNotes", "Přepis" },
        { "libreoffice-writer", "LibreOffice Writer", "Gramatika" },
        { "org.libreoffice.LibreOffice.writer", "LibreOffice Writer", "Gramatika" },
        { "abiword", "AbiWord", "Gramatika" },
        { "google-chrome", "Chrome", "Přepis" },
        { "com.google.Chrome", "Chrome", "Přepis" },
        { "chromium", "Chromium", "Přepis" },
        { "org.chromium.Chromium", "Chromium", "Přepis" },
        { "firefox", "Firefox", "Přepis" },
        { "firefox-esr", "Firefox", "Přepis" },
        { "org.mozilla.firefox", "Firefox", "Přepis" },
        { "cursor", "Cursor", "Přepis" },
        { "code", "VS Code", "Přepis" },
        { "com.visualstudio.code", "VS Code", "Přepis" },
        { "codium", "VSCodium", "Přepis" },
        { "com.vscodium.codium", "VSCodium", "Přepis" },
    };
    return table;
}

} // namespace

QList<InstalledApplication> AppContextService::installedApplications() const
{
    ApplicationWorkspace& workspace = ApplicationWorkspace::shared();
    QList<InstalledApplication> result;
    QSet<QString> listed;
    for (const DesktopApplication& application : workspace.installedApplications()) {
        if (application.id.isEmpty() || listed.contains(application.id))
            continue;
        listed.insert(application.id);
        result << InstalledApplication { application.id, application.name };
    }
    // Programs with an open window that have no entry of their own.
    for (const RunningApplication& application : workspace.runningApplications()) {
        if (application.desktopId.isEmpty() || application.localizedName.isEmpty() || listed.contains(application.desktopId))
            continue;
        listed.insert(application.desktopId);
        result << InstalledApplication { application.desktopId, application.localizedName };
    }
    QCollator collator(QLocale(appLanguageCode(LocalizationManager::shared().currentLanguage())));
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(result.begin(), result.end(), [&](const InstalledApplication& a, const InstalledApplication& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    return result;
}

std::optional<Preset> AppContextService::suggestedPreset(const QString& desktopId) const
{
    for (const Suggestion& row : suggestionTable()) {
        if (desktopId != QLatin1String(row.desktopId))
            continue;
        const QString name = QString::fromUtf8(row.presetName);
        for (const Preset& preset : AppState::shared().presets()) {
            if (preset.name == name)
                return preset;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace parlen
