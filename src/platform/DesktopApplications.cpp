#include "platform/DesktopApplications.h"

#include "base/XdgDirectories.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>
#include <functional>

namespace parlen::desktop {

namespace {

// Desktop files are small; anything much larger is not one.
constexpr qint64 maxEntryBytes = 1024 * 1024;

// The escapes of a desktop entry's string values: \s \n \t \r \\.
QString unescaped(const QString& value)
{
    QString out;
    out.reserve(value.size());
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        if (c != QLatin1Char('\\') || i + 1 == value.size()) {
            out += c;
            continue;
        }
        const QChar next = value.at(++i);
        switch (next.unicode()) {
        case 's':
            out += QLatin1Char(' ');
            break;
        case 'n':
            out += QLatin1Char('\n');
            break;
        case 't':
            out += QLatin1Char('\t');
            break;
        case 'r':
            out += QLatin1Char('\r');
            break;
        default:
            out += next;
        }
    }
    return out;
}

// The locale keys to try for a language, most specific first: "sr_RS@latin"
// gives "sr_RS@latin", "sr_RS", "sr@latin", "sr". "en-US" is read as "en_US";
// an encoding (".UTF-8") is dropped.
QStringList localeKeys(QString language)
{
    language.replace(QLatin1Char('-'), QLatin1Char('_'));
    QString modifier;
    if (const qsizetype at = language.indexOf(QLatin1Char('@')); at >= 0) {
        modifier = language.mid(at);
        language.truncate(at);
    }
    if (const qsizetype dot = language.indexOf(QLatin1Char('.')); dot >= 0)
        language.truncate(dot);
    const QString lang = language.section(QLatin1Char('_'), 0, 0);
    const bool hasCountry = language.contains(QLatin1Char('_'));
    QStringList keys;
    const auto add = [&](const QString& key) {
        if (!key.isEmpty() && !keys.contains(key))
            keys << key;
    };
    if (hasCountry && !modifier.isEmpty())
        add(language + modifier);
    if (hasCountry)
        add(language);
    if (!modifier.isEmpty())
        add(lang + modifier);
    add(lang);
    return keys;
}

// What an Exec line starts: the program and whether it is given options.
struct ExecLine {
    QString program;
    bool withOptions = false;
};

// The program is the line's first word that is not "env" or a variable
// assignment, unquoted, without its folder; nothing for lines that start a
// sandbox runner, whose program says nothing about the application. Its
// options are the later words that begin with "-" (field codes such as %U
// are none).
ExecLine execLineOf(const QString& exec)
{
    QStringList words;
    QString word;
    bool quoted = false;
    bool started = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == QLatin1Char('\\') && i + 1 < exec.size())
                word += exec.at(++i);
            else if (c == QLatin1Char('"'))
                quoted = false;
            else
                word += c;
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            started = true;
        } else if (c.isSpace()) {
            if (started)
                words << word;
            word.clear();
            started = false;
        } else {
            word += c;
            started = true;
        }
    }
    if (started)
        words << word;
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QString& w = words.at(i);
        const QString name = QFileInfo(w).fileName();
        if (name == QLatin1String("env") || (w.contains(QLatin1Char('=')) && !w.startsWith(QLatin1Char('/'))))
            continue;
        static const QSet<QString> runners { QStringLiteral("flatpak"), QStringLiteral("snap"), QStringLiteral("sh"),
                                              QStringLiteral("bash"), QStringLiteral("gtk-launch"),
                                              QStringLiteral("xdg-open"), QStringLiteral("pkexec") };
        if (runners.contains(name))
            return {};
        const bool withOptions = std::any_of(words.cbegin() + i + 1, words.cend(),
                                             [](const QString& argument) { return argument.startsWith(QLatin1Char('-')); });
        return { name, withOptions };
    }
    return {};
}

bool isTrue(const QString& value)
{
    return value.trimmed() == QLatin1String("true");
}

} // namespace

QStringList applicationFolders()
{
    QStringList bases { xdg::dataHome() };
    QString dirs = qEnvironmentVariable("XDG_DATA_DIRS");
    if (dirs.trimmed().isEmpty())
        dirs = QStringLiteral("/usr/local/share:/usr/share");
    for (const QString& dir : dirs.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // XDG base directories ignore relative paths.
        if (QDir::isAbsolutePath(dir))
            bases << dir;
    }
    QStringList folders;
    for (const QString& base : std::as_const(bases)) {
        const QString folder = QDir::cleanPath(base + QStringLiteral("/applications"));
        if (!folders.contains(folder) && QFileInfo(folder).isDir())
            folders << folder;
    }
    return folders;
}

std::optional<DesktopApplication> readEntry(const QString& path, const QString& id, const QStringList& languages)
{
    QFile file(path);
    if (file.size() > maxEntryBytes || !file.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::map<QString, QString> values;
    bool inEntry = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Only the first group of that name counts; later groups are actions.
            if (inEntry)
                break;
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inEntry)
            continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // The first occurrence of a key counts.
        values.emplace(key, line.mid(equals + 1).trimmed());
    }
    const auto value = [&](const QString& key) -> std::optional<QString> {
        const auto found = values.find(key);
        if (found == values.end())
            return std::nullopt;
        return found->second;
    };
    if (value(QStringLiteral("Type")) != QStringLiteral("Application") || isTrue(value(QStringLiteral("Hidden")).value_or(QString())))
        return std::nullopt;

    std::optional<QString> name;
    for (const QString& language : languages) {
        for (const QString& key : localeKeys(language)) {
            name = value(QStringLiteral("Name[%1]").arg(key));
            if (name && !name->isEmpty())
                break;
            name.reset();
        }
        if (name)
            break;
    }
    if (!name)
        name = value(QStringLiteral("Name"));
    if (!name || name->trimmed().isEmpty())
        return std::nullopt;

    DesktopApplication application;
    application.id = id;
    application.name = unescaped(*name).trimmed();
    const ExecLine exec = execLineOf(unescaped(value(QStringLiteral("Exec")).value_or(QString())));
    application.executable = exec.program;
    application.execWithOptions = exec.withOptions;
    application.startupWMClass = unescaped(value(QStringLiteral("StartupWMClass")).value_or(QString()));
    application.noDisplay = isTrue(value(QStringLiteral("NoDisplay")).value_or(QString()));
    return application;
}

QList<DesktopApplication> scanApplications(const QStringList& folders, const QStringList& languages)
{
    QList<DesktopApplication> applications;
    QSet<QString> seen;
    for (const QString& folder : folders) {
        const QDir root(folder);
        QStringList paths;
        QDirIterator it(folder, { QStringLiteral("*.desktop") }, QDir::Files | QDir::Readable,
                        QDirIterator::Subdirectories | QDirIterator::FollowSymlinks);
        while (it.hasNext())
            paths << it.next();
        paths.sort();
        for (const QString& path : std::as_const(paths)) {
            QString id = root.relativeFilePath(path);
            id.chop(int(qstrlen(".desktop")));
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            if (id.isEmpty() || seen.contains(id))
                continue;
            // A file that is hidden or no application still hides the same id further down.
            seen.insert(id);
            if (auto application = readEntry(path, id, languages))
                applications << *application;
        }
    }
    return applications;
}

std::optional<DesktopApplication> identify(const QList<DesktopApplication>& applications, const TargetWindow& window,
                                           const QStringList& executables)
{
    const auto pick = [&](const std::function<bool(const DesktopApplication&)>& fits) -> std::optional<DesktopApplication> {
        const DesktopApplication* hidden = nullptr;
        for (const DesktopApplication& application : applications) {
            if (!fits(application))
                continue;
            if (!application.noDisplay)
                return application;
            if (!hidden)
                hidden = &application;
        }
        return hidden ? std::optional<DesktopApplication>(*hidden) : std::nullopt;
    };
    const auto isClass = [&](const QString& name) {
        return !name.isEmpty()
            && (name.compare(window.className, Qt::CaseInsensitive) == 0
                || name.compare(window.instanceName, Qt::CaseInsensitive) == 0);
    };
    const auto isClassId = [&](const QString& id) { return isClass(id) || isClass(id.section(QLatin1Char('.'), -1)); };
    const auto startsProgram = [&](const DesktopApplication& a) {
        return !a.executable.isEmpty() && executables.contains(a.executable);
    };
    if (auto found = pick([&](const DesktopApplication& a) { return isClass(a.startupWMClass); }))
        return found;
    // A program often has entries beside its own that start it for one of
    // its parts ("xfce4-terminal --preferences", "qterminal --drop"): the
    // window is the program's own, named after its class or started without
    // options.
    if (auto found = pick([&](const DesktopApplication& a) { return startsProgram(a) && isClassId(a.id); }))
        return found;
    if (auto found = pick([&](const DesktopApplication& a) { return startsProgram(a) && !a.execWithOptions; }))
        return found;
    if (auto found = pick(startsProgram))
        return found;
    if (auto found = pick([&](const DesktopApplication& a) { return isClass(a.id); }))
        return found;
    return pick([&](const DesktopApplication& a) { return isClass(a.id.section(QLatin1Char('.'), -1)); });
}

QString fallbackId(const TargetWindow& window)
{
    return (window.className.isEmpty() ? window.instanceName : window.className).toLower();
}

const QList<DesktopApplication>& Index::applications(const QStringList& languages)
{
    std::map<QString, QDateTime> stamps = folderStamps();
    if (!m_scanned || languages != m_languages || stamps != m_stamps) {
        m_applications = scanApplications(applicationFolders(), languages);
        m_languages = languages;
        m_stamps = std::move(stamps);
        m_scanned = true;
    }
    return m_applications;
}

std::map<QString, QDateTime> Index::folderStamps() const
{
    std::map<QString, QDateTime> stamps;
    for (const QString& folder : applicationFolders()) {
        stamps.emplace(folder, QFileInfo(folder).lastModified());
        QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString sub = it.next();
            stamps.emplace(sub, QFileInfo(sub).lastModified());
        }
    }
    return stamps;
}

} // namespace parlen::desktop
