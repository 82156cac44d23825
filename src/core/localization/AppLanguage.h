#pragma once
// The interface languages. The code is what the settings store keeps under
// "appLanguage" and names the language's string table.

#include <QHashFunctions>
#include <QString>

#include <array>
#include <optional>

namespace parlen {

enum class AppLanguage {
    czech,
    slovak,
    english,
};

// Every language, in the order of the settings window's picker.
inline constexpr std::array<AppLanguage, 3> allAppLanguages = {AppLanguage::czech, AppLanguage::slovak,
                                                               AppLanguage::english};

// "cs", "sk" or "en".
QString appLanguageCode(AppLanguage language);
// The language with exactly this code; none for any other string.
std::optional<AppLanguage> appLanguageFromCode(const QString& code);
// The flag shown next to the name in the language picker.
QString appLanguageFlag(AppLanguage language);
// The language's own name, e.g. "Čeština".
QString appLanguageDisplayName(AppLanguage language);

inline size_t qHash(AppLanguage language, size_t seed = 0) noexcept
{
    return ::qHash(static_cast<int>(language), seed);
}

} // namespace parlen
