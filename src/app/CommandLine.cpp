#include "app/CommandLine.h"

#include "base/Log.h"
#include "core/localization/AppLanguage.h"
#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"
#include "trigger/TriggerCall.h"

#include <QSettings>

#include <cstdio>
#include <cstring>

namespace parlen {

namespace {

bool hasOption(int argc, char** argv, const char* shortName, const char* longName)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], shortName) == 0 || std::strcmp(argv[i], longName) == 0)
            return true;
    }
    return false;
}

void print(const QString& text)
{
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

} // namespace

QString commandLineUsage()
{
    // Read-only: asking for help creates no settings file.
    const QSettings settings(SettingsFileDefaults::defaultPath(), QSettings::IniFormat);
    const QString code = settings.value(QString::fromLatin1(LocalizationManager::settingsKey)).toString();
    const QString name = localizedStringName(LocalizedString::commandLineUsage);
    for (const AppLanguage language : { appLanguageFromCode(code).value_or(AppLanguage::czech), AppLanguage::czech }) {
        const std::optional<LocalizationManager::StringTable> table = LocalizationManager::bundledTable(language);
        if (table && table->contains(name))
            return table->value(name);
    }
    return name;
}

QString commandLineVersion()
{
    return QStringLiteral("Parlen %1\n").arg(FileLogger::versionString());
}

std::optional<int> runCommandLine(int argc, char** argv)
{
    if (hasOption(argc, argv, "-h", "--help")) {
        print(commandLineUsage());
        return 0;
    }
    if (hasOption(argc, argv, "-v", "--version")) {
        print(commandLineVersion());
        return 0;
    }
    // A trigger call is stamped with the moment this process was made: the
    // libraries loaded before main() took long, and the stamp orders it
    // against the calls of the other keys.
    return trigger::run(argc, argv, trigger::callStartMilliseconds().value_or(trigger::monotonicMilliseconds()));
}

} // namespace parlen
