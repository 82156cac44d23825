#include "core/localization/AppLanguage.h"

namespace parlen {

QString appLanguageCode(AppLanguage language)
{
    switch (language) {
    case AppLanguage::czech:
        return QStringLiteral("cs");
    case AppLanguage::slovak:
        return QStringLiteral("sk");
    case AppLanguage::english:
        return QStringLiteral("en");
    }
    return QStringLiteral("cs");
}

std::optional<AppLanguage> appLanguageFromCode(const QString& code)
{
    for (const AppLanguage language : allAppLanguages) {
        if (appLanguageCode(language) == code)
            return language;
    }
    return std::nullopt;
}

QString appLanguageFlag(AppLanguage language)
{
    switch (language) {
    case AppLanguage::czech:
        return QStringLiteral("🇨🇿");
    case AppLanguage::slovak:
        return QStringLiteral("🇸🇰");
    case AppLanguage::english:
        return QStringLiteral("🇺🇸");
    }
    return {};
}

QString appLanguageDisplayName(AppLanguage language)
{
    switch (language) {
    case AppLanguage::czech:
        return QStringLiteral("Čeština");
    case AppLanguage::slovak:
        return QStringLiteral("Slovenčina");
    case AppLanguage::english:
        return QStringLiteral("English");
    }
    return {};
}

} // namespace parlen
