#include "base/XdgDirectories.h"

#include <QDir>
#include <QFile>

namespace parlen::xdg {

namespace {
QString lookup(const char* variable, const char* fallbackUnderHome)
{
    const QString value = QFile::decodeName(qgetenv(variable));
    if (!value.isEmpty() && QDir::isAbsolutePath(value))
        return value;
    return QDir::homePath() + QLatin1Char('/') + QLatin1String(fallbackUnderHome);
}
} // namespace

QString configHome()
{
    return lookup("XDG_CONFIG_HOME", ".config");
}

QString dataHome()
{
    return lookup("XDG_DATA_HOME", ".local/share");
}

QString stateHome()
{
    return lookup("XDG_STATE_HOME", ".local/state");
}

} // namespace parlen::xdg
