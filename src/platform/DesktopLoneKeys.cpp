#include "platform/DesktopLoneKeys.h"

#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>

namespace parlen {

namespace {

// Settings files are small; a larger one is not a settings file.
constexpr qint64 settingsFileLimit = 4 * 1024 * 1024;

std::optional<QByteArray> readSmallFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > settingsFileLimit)
        return std::nullopt;
    QByteArray data = file.read(settingsFileLimit + 1);
    if (data.size() > settingsFileLimit)
        return std::nullopt;
    return data;
}

// `gsettings get <schema> <key>`: its output, none when the schema or the key
// is not installed or it did not answer within a second.
std::optional<QByteArray> gsettingsGet(const QString& schema, const QString& key)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("gsettings"), { QStringLiteral("get"), schema, key });
    if (!process.waitForStarted(1000))
        return std::nullopt;
    if (!process.waitForFinished(1000)) {
        process.kill();
        process.waitForFinished(1000);
        return std::nullopt;
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

QString configHome()
{
    const QString set = qEnvironmentVariable("XDG_CONFIG_HOME");
    return set.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : set;
}

QStringList dataDirs()
{
    const QString set = qEnvironmentVariable("XDG_DATA_DIRS");
    return (set.isEmpty() ? QStringLiteral("/usr/local/share:/usr/share") : set).split(QLatin1Char(':'), Qt::SkipEmptyParts);
}

// The "overlay-key" entry of a Cinnamon applet's settings file: its "value"
// in the user's file, its "default" in the applet's settings schema.
std::optional<QString> overlayKeyEntry(const QString& path, const QString& field)
{
    const std::optional<QByteArray> data = readSmallFile(path);
    if (!data)
        return std::nullopt;
    const QJsonDocument document = QJsonDocument::fromJson(*data);
    const QJsonValue value = document.object().value(QStringLiteral("overlay-key")).toObject().value(field);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

const QString cinnamonMenu = QStringLiteral("menu@cinnamon.org");

// The key Cinnamon's menu applet opens its menu with: the user's setting for
// that applet, else the applet's own default.
QString cinnamonMenuKey(const QString& instance)
{
    // Cinnamon reads the older folder only where the newer one has no file.
    const QString file = cinnamonMenu + QLatin1Char('/') + instance + QStringLiteral(".json");
    for (const QString& path : { configHome() + QStringLiteral("/cinnamon/spices/") + file,
                                 QDir::homePath() + QStringLiteral("/.cinnamon/configs/") + file }) {
        if (instance.isEmpty() || instance.contains(QLatin1Char('/')))
            break;
        if (const std::optional<QString> value = overlayKeyEntry(path, QStringLiteral("value")))
            return *value;
    }
    for (const QString& dir : dataDirs()) {
        const QString schema = dir + QStringLiteral("/cinnamon/applets/") + cinnamonMenu
            + QStringLiteral("/settings-schema.json");
        if (const std::optional<QString> value = overlayKeyEntry(schema, QStringLiteral("default")))
            return *value;
    }
    return QStringLiteral("Super_L::Super_R");
}

// The instances of Cinnamon's menu applet on the panels ("panel1:left:0:menu@cinnamon.org:0").
QStringList cinnamonMenuInstances()
{
    const std::optional<QByteArray> output = gsettingsGet(QStringLiteral("org.cinnamon"), QStringLiteral("enabled-applets"));
    // Without its settings the menu is where Cinnamon puts it by default.
    if (!output)
        return { QStringLiteral("0") };
    QStringList instances;
    for (const QString& applet : LinuxDesktopLoneKeys::gsettingsStrings(*output)) {
        // "panel:location:order:uuid:instance"; a list Cinnamon has not
        // started with yet names no instance, and none has settings of its own.
        QStringList parts = applet.split(QLatin1Char(':'));
        if (parts.size() >= 4 && parts[3].remove(QLatin1Char('!')) == cinnamonMenu)
            instances << parts.value(4);
    }
    return instances;
}

void addKeys(QList<LoneKeyBinding>& bindings, const QStringList& keys, LoneKeyAction action)
{
    for (const QString& key : keys) {
        const bool known = std::any_of(bindings.cbegin(), bindings.cend(),
                                       [&](const LoneKeyBinding& binding) { return binding.keysym == key; });
        if (!known)
            bindings.append(LoneKeyBinding { key, action });
    }
}

} // namespace

bool DesktopLoneKeys::binds(const QString& keysym)
{
    const QList<LoneKeyBinding> all = bindings();
    return std::any_of(all.cbegin(), all.cend(), [&](const LoneKeyBinding& binding) { return binding.keysym == keysym; });
}

QStringList LinuxDesktopLoneKeys::loneKeysOf(const QString& value)
{
    QStringList keys;
    for (const QString& part : value.split(QStringLiteral("::"), Qt::SkipEmptyParts)) {
        const QString key = part.trimmed();
        if (key.isEmpty() || key.contains(QLatin1Char('<')) || key.contains(QLatin1Char('>')) || key.contains(QLatin1Char(' ')))
            continue;
        if (key == QLatin1String("Super") || key == QLatin1String("Meta"))
            keys << QStringLiteral("Super_L") << QStringLiteral("Super_R");
        else
            keys << key;
    }
    return keys;
}

std::optional<QString> LinuxDesktopLoneKeys::gsettingsString(const QByteArray& output)
{
    const QString text = QString::fromUtf8(output).trimmed();
    if (text.size() < 2)
        return std::nullopt;
    const QChar quote = text.front();
    if ((quote != QLatin1Char('\'') && quote != QLatin1Char('"')) || text.back() != quote)
        return std::nullopt;
    QString value;
    for (qsizetype i = 1; i + 1 < text.size(); ++i) {
        if (text.at(i) == QLatin1Char('\\') && i + 2 < text.size())
            ++i;
        value += text.at(i);
    }
    return value;
}

QStringList LinuxDesktopLoneKeys::gsettingsStrings(const QByteArray& output)
{
    QString text = QString::fromUtf8(output).trimmed();
    if (text.startsWith(QStringLiteral("@as")))
        text = text.mid(3).trimmed();
    if (!text.startsWith(QLatin1Char('[')) || !text.endsWith(QLatin1Char(']')))
        return {};
    QStringList strings;
    QString current;
    QChar quote;
    for (qsizetype i = 1; i + 1 < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quote.isNull()) {
            if (c == QLatin1Char('\'') || c == QLatin1Char('"'))
                quote = c;
            continue;
        }
        if (c == QLatin1Char('\\') && i + 2 < text.size()) {
            current += text.at(++i);
        } else if (c == quote) {
            strings << current;
            current.clear();
            quote = QChar();
        } else {
            current += c;
        }
    }
    return strings;
}

std::optional<QString> LinuxDesktopLoneKeys::kwinMetaShortcut(const QByteArray& kwinrc)
{
    bool inGroup = false;
    std::optional<QString> value;
    for (const QByteArray& raw : kwinrc.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inGroup = line == "[ModifierOnlyShortcuts]";
            continue;
        }
        if (!inGroup)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals < 0)
            continue;
        QByteArray key = line.left(equals).trimmed();
        // "Meta[$e]": the key with KConfig's flags.
        if (const qsizetype flags = key.indexOf('['); flags >= 0)
            key.truncate(flags);
        if (key == "Meta")
            value = QString::fromUtf8(line.mid(equals + 1).trimmed());
    }
    return value;
}

QList<LoneKeyBinding> LinuxDesktopLoneKeys::bindings()
{
    QList<LoneKeyBinding> bindings;
    const QStringList desktops
        = qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower().split(QLatin1Char(':'), Qt::SkipEmptyParts);
    const auto runs = [&](const char* name) { return desktops.contains(QLatin1String(name)); };

    if (runs("x-cinnamon") || runs("cinnamon")) {
        for (const QString& instance : cinnamonMenuInstances())
            addKeys(bindings, loneKeysOf(cinnamonMenuKey(instance)), LoneKeyAction::menu);
    }
    if (runs("gnome") && !runs("x-cinnamon")) {
        // mutter's default where its settings cannot be read.
        QString key = QStringLiteral("Super_L");
        if (const std::optional<QByteArray> output = gsettingsGet(QStringLiteral("org.gnome.mutter"),
                                                                  QStringLiteral("overlay-key")))
            key = gsettingsString(*output).value_or(QString());
        addKeys(bindings, loneKeysOf(key), LoneKeyAction::overview);
    }
    if (runs("kde")) {
        std::optional<QString> meta;
        if (const std::optional<QByteArray> kwinrc = readSmallFile(configHome() + QStringLiteral("/kwinrc")))
            meta = kwinMetaShortcut(*kwinrc);
        // Unset, Meta opens the launcher; an empty value (or one naming no
        // call) switches it off. KWin acts on the left Meta key alone only:
        // the right one pressed alone does nothing.
        const bool bound = !meta || !meta->split(QLatin1Char(',')).value(0).trimmed().isEmpty();
        if (bound)
            addKeys(bindings, { QStringLiteral("Super_L") }, LoneKeyAction::launcher);
    }
    return bindings;
}

} // namespace parlen
