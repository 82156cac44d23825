// Checks of the string tables the program ships: every key has a text in every
// language, no table holds an unknown key, templates take the same arguments in
// every language and built-in short names fit their 12 characters.

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTextBoundaryFinder>

#include <gtest/gtest.h>

#include <map>

using namespace parlen;

namespace {

using Table = LocalizationManager::StringTable;

const std::map<AppLanguage, Table>& shippedTables()
{
    static const std::map<AppLanguage, Table> tables = [] {
        std::map<AppLanguage, Table> result;
        for (const AppLanguage language : allAppLanguages) {
            const auto table = LocalizationManager::bundledTable(language);
            result[language] = table.value_or(Table {});
        }
        return result;
    }();
    return tables;
}

std::string code(AppLanguage language)
{
    return appLanguageCode(language).toStdString();
}

// The QString::arg placeholders of a text: %1 … %99, also in their %L1 form.
QSet<int> placeholders(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("%L?(\\d{1,2})"));
    QSet<int> numbers;
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        numbers.insert(it.next().captured(1).toInt());
    return numbers;
}

int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

} // namespace

TEST(LocalizationTables, EveryTableParsesCleanly)
{
    for (const AppLanguage language : allAppLanguages) {
        const auto table = LocalizationManager::bundledTable(language);
        ASSERT_TRUE(table) << code(language) << ": no table";
        QString error;
        QFile file(QStringLiteral(":/strings/%1.json").arg(appLanguageCode(language)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(LocalizationManager::parseTable(file.readAll(), &error)) << code(language);
        EXPECT_TRUE(error.isEmpty()) << code(language) << ": " << error.toStdString();
    }
}

TEST(LocalizationTables, EveryKeyHasATextInEveryLanguage)
{
    for (const auto& [language, table] : shippedTables()) {
        for (const LocalizedString key : allLocalizedStrings()) {
            const QString name = localizedStringName(key);
            const auto it = table.constFind(name);
            if (it == table.cend()) {
                ADD_FAILURE() << code(language) << ": missing " << name.toStdString();
                continue;
            }
            EXPECT_FALSE(it->trimmed().isEmpty()) << code(language) << ": empty " << name.toStdString();
            // A text equal to its key counts as missing and would never be shown.
            EXPECT_NE(*it, name) << code(language) << ": text equals its key " << name.toStdString();
        }
    }
}

TEST(LocalizationTables, NoTableHoldsAnUnknownKey)
{
    for (const auto& [language, table] : shippedTables()) {
        for (auto it = table.cbegin(); it != table.cend(); ++it)
            EXPECT_TRUE(localizedStringFromName(it.key())) << code(language) << ": unknown key " << it.key().toStdString();
    }
}

TEST(LocalizationTables, TemplatesTakeTheSameArgumentsInEveryLanguage)
{
    const auto& tables = shippedTables();
    for (const LocalizedString key : allLocalizedStrings()) {
        const QString name = localizedStringName(key);
        const QSet<int> czech = placeholders(tables.at(AppLanguage::czech).value(name));
        // QString::arg fills the lowest numbers first, so they must run 1…n.
        for (int n = 1; n <= czech.size(); ++n)
            EXPECT_TRUE(czech.contains(n)) << name.toStdString() << " lacks %" << n;
        for (const AppLanguage language : {AppLanguage::slovak, AppLanguage::english})
            EXPECT_EQ(placeholders(tables.at(language).value(name)), czech) << code(language) << ": " << name.toStdString();
    }
}

TEST(LocalizationTables, TemplatesNamedByTheirCallersTakeOneText)
{
    for (const auto& [language, table] : shippedTables()) {
        for (const char* name : {"errorLlmInference", "errorLlmProcess", "errorLocalModelMissing", "realtimeProcessingStyle"}) {
            const QString text = table.value(QString::fromLatin1(name));
            EXPECT_EQ(placeholders(text), QSet<int> {1}) << code(language) << ": " << name;
            EXPECT_NE(text.arg(QStringLiteral("X")), text) << code(language) << ": " << name;
        }
    }
}

TEST(LocalizationTables, BuiltInShortNamesFitTwelveCharacters)
{
    const LocalizedString shortNames[] = {
        LocalizedString::presetTranscriptionShort, LocalizedString::presetCleanupShort,
        LocalizedString::presetFormattingShort,    LocalizedString::presetEmailShort,
        LocalizedString::presetEnglishShort,       LocalizedString::presetPromptShort,
    };
    for (const auto& [language, table] : shippedTables()) {
        for (const LocalizedString key : shortNames) {
            const QString text = table.value(localizedStringName(key));
            EXPECT_LE(graphemeCount(text), 12) << code(language) << ": " << text.toStdString();
        }
    }
}

TEST(LocalizationTables, TheManagerReadsTheShippedTables)
{
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> install(defaults);
    defaults.setValue(QStringLiteral("appLanguage"), QStringLiteral("en"));
    LocalizationManager manager;
    EXPECT_EQ(manager.text(LocalizedString::tabGeneral), QStringLiteral("General"));
    manager.setCurrentLanguage(AppLanguage::slovak);
    EXPECT_EQ(manager.text(LocalizedString::tabGeneral), QStringLiteral("Všeobecné"));
    manager.setCurrentLanguage(AppLanguage::czech);
    EXPECT_EQ(manager.text(LocalizedString::tabGeneral), QStringLiteral("Obecné"));
}
