#pragma once
// The installed applications as the desktop knows them: the XDG desktop
// entries (".desktop" files) in the "applications" folders of the data
// directories. An application's id is its desktop-file id: the file's path
// below the folder with "/" turned into "-" and without ".desktop"
// ("org.gnome.Evolution", "kde-dolphin"). A file in a more important folder
// hides every file of the same id in the others, also when it says Hidden.

#include "platform/Workspace.h"

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

namespace parlen {

struct DesktopApplication {
    QString id;
    QString name;           // Name in the first of the preferred languages that has one
    QString executable;     // file name of the program its Exec line starts; empty when unknown
    QString startupWMClass; // StartupWMClass: the WM_CLASS its windows carry
    bool noDisplay = false; // NoDisplay: kept out of menus and pickers
    bool execWithOptions = false; // the Exec line gives the program options ("--preferences")

    bool operator==(const DesktopApplication&) const = default;
};

namespace desktop {

// The "applications" folders, most important first: the one under
// $XDG_DATA_HOME, then those under each of $XDG_DATA_DIRS (by default
// /usr/local/share and /usr/share). Folders that do not exist are left out.
QStringList applicationFolders();

// Reads the [Desktop Entry] group of one file. Nothing when the file cannot
// be read, is not of type Application, has no Name, or says Hidden. Names and
// values are unescaped; `languages` ("cs", "sk_SK", "en-US") pick the Name.
std::optional<DesktopApplication> readEntry(const QString& path, const QString& id, const QStringList& languages);

// Every application of `folders` (searched with their sub-folders), one per
// id, in folder order. Entries with NoDisplay are included and marked.
QList<DesktopApplication> scanApplications(const QStringList& folders, const QStringList& languages);

// The application a window belongs to: the entry whose StartupWMClass is the
// window's WM_CLASS (either part, letter case ignored); else the entry whose
// program is one of `executables` (file names of the window's process),
// first one whose id names the WM_CLASS as below, then one that starts the
// program without options, then any; else the entry whose id is the
// WM_CLASS, or ends in "." and the WM_CLASS. Within each step an entry shown
// in menus is preferred. Nothing when none fits.
std::optional<DesktopApplication> identify(const QList<DesktopApplication>& applications, const TargetWindow& window,
                                           const QStringList& executables);

// An id for a window of a program without a desktop entry: its WM_CLASS
// class name in lower case, else its instance name.
QString fallbackId(const TargetWindow& window);

// The scan of the default folders, made again only when a folder changed.
class Index {
public:
    // The applications, scanned anew when a folder (or one of its
    // sub-folders) was added, removed or changed, or the languages changed.
    const QList<DesktopApplication>& applications(const QStringList& languages);

private:
    std::map<QString, QDateTime> folderStamps() const;

    bool m_scanned = false;
    QStringList m_languages;
    std::map<QString, QDateTime> m_stamps;
    QList<DesktopApplication> m_applications;
};

} // namespace desktop

} // namespace parlen
