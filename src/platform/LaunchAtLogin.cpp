#include "platform/LaunchAtLogin.h"

#include "base/XdgDirectories.h"

#include "base/Files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

namespace parlen {

namespace {

// A program path as one argument of a desktop entry's Exec key: quoted when it
// holds reserved characters, with the quoting and the string-value escapes
// the desktop entry format asks for.
QString execArgument(const QString& path)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    bool needsQuotes = path.isEmpty();
    for (QChar c : path)
        needsQuotes = needsQuotes || reserved.contains(c);
    QString argument;
    if (needsQuotes) {
        argument += QLatin1Char('"');
        for (QChar c : path) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                argument += QLatin1Char('\\');
            argument += c;
        }
        argument += QLatin1Char('"');
    } else {
        argument = path;
    }
    // Field codes start with '%'; a literal one is doubled.
    argument.replace(QLatin1Char('%'), QStringLiteral("%%"));
    // String-value escapes of the key file format.
    QString value;
    for (QChar c : argument) {
        if (c == QLatin1Char('\\'))
            value += QStringLiteral("\\\\");
        else if (c == QLatin1Char('\n'))
            value += QStringLiteral("\\n");
        else if (c == QLatin1Char('\t'))
            value += QStringLiteral("\\t");
        else if (c == QLatin1Char('\r'))
            value += QStringLiteral("\\r");
        else
            value += c;
    }
    return value;
}

} // namespace

#ifndef PARLEN_INSTALLED_EXECUTABLE
#define PARLEN_INSTALLED_EXECUTABLE "/usr/bin/parlen"
#endif

XdgAutostart::XdgAutostart(QString executable, QString installedExecutable)
    : m_executable(std::move(executable))
    , m_installedExecutable(std::move(installedExecutable))
{
}

QString XdgAutostart::defaultInstalledExecutable()
{
    return QStringLiteral(PARLEN_INSTALLED_EXECUTABLE);
}

QString XdgAutostart::executableToStart() const
{
    if (!m_executable.isEmpty())
        return m_executable;
    const QFileInfo installed(m_installedExecutable);
    if (!m_installedExecutable.isEmpty() && installed.isFile() && installed.isExecutable())
        return installed.absoluteFilePath();
    return QCoreApplication::applicationFilePath();
}

QString XdgAutostart::entryPath()
{
    return xdg::configHome() + QStringLiteral("/autostart/parlen.desktop");
}

QByteArray XdgAutostart::entryContents(const QString& executable)
{
    QString text;
    text += QStringLiteral("[Desktop Entry]\n");
    text += QStringLiteral("Type=Application\n");
    text += QStringLiteral("Name=Parlen\n");
    text += QStringLiteral("Exec=%1\n").arg(execArgument(executable));
    text += QStringLiteral("Terminal=false\n");
    text += QStringLiteral("X-GNOME-Autostart-enabled=true\n");
    return text.toUtf8();
}

LaunchAtLogin::Result XdgAutostart::registerApp()
{
    const QString executable = executableToStart();
    if (executable.isEmpty())
        return { false, QStringLiteral("the program's path is unknown"), ENOENT };
    QString error;
    int systemError = 0;
    if (!files::writeAtomically(entryPath(), entryContents(executable), &error, &systemError))
        return { false, error, systemError };
    return { true, {} };
}

LaunchAtLogin::Result XdgAutostart::unregisterApp()
{
    const QString path = entryPath();
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return { true, {} };
    QFile file(path);
    errno = 0;
    if (!file.remove()) {
        const int systemError = errno;
        return { false, file.errorString(), systemError };
    }
    return { true, {} };
}

} // namespace parlen
