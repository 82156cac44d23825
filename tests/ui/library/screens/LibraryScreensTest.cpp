// The dictionary and text-expansion pages with a realistic Czech library and
// their editors, drawn on an X server in each language and appearance; no
// single-line text is cut. Set PARLEN_SCREENSHOT_DIR to keep the pictures.

#include "ui/library/LibraryEditors.h"
#include "ui/library/LibraryList.h"
#include "ui/library/LibraryPages.h"

#include "platform/AppShell.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QTest>

using namespace parlen;

namespace {

class LibraryScreensTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    QtAppShell shell;
    ScopedInstall<AppShell> installShell { shell };

    LibraryScreensTest()
    {
        const char* words[][2] = {
            { "Novotný", "kolega z účtárny" }, { "Kubernetes", "" }, { "Přemysl Otakar", "" },
            { "Brno-Královo Pole", "čtvrť" }, { "PostgreSQL", "databáze" }, { "Ústí nad Labem", "" },
            { "Jihomoravský kraj", "" }, { "Vejvoda", "šéf projektu" }, { "GitLab", "" }, { "Hradec Králové", "" },
        };
        QList<DictionaryEntry> entries;
        int i = 0;
        for (const auto& w : words)
            entries.append(DictionaryEntry(QUuid::createUuid(), QString::fromUtf8(w[0]), i++ % 4 != 2, QString::fromUtf8(w[1])));
        environment.store.setDictionary(entries);
        QList<TextExpansion> expansions = environment.store.textExpansions();
        expansions.append(TextExpansion(QUuid::createUuid(), QStringLiteral("moje adresa"),
                                        QStringLiteral("Jan Novák, Dlouhá 12, 110 00 Praha 1"), true,
                                        QStringLiteral("domů")));
        expansions.append(TextExpansion(QUuid::createUuid(), QStringLiteral("podpis"),
                                        QStringLiteral("S pozdravem\nJan Novák\nvedoucí oddělení"), false));
        environment.store.setTextExpansions(expansions);
    }
    ~LibraryScreensTest() override { shell.setAppearance(AppShell::Appearance::light); }

    static void save(QWidget& widget, const QString& name)
    {
        const QString dir = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
        if (dir.isEmpty())
            return;
        QDir().mkpath(dir);
        widget.grab().save(QStringLiteral("%1/%2.png").arg(dir, name));
    }
    static void expectTextsFit(QWidget& widget, const QString& where)
    {
        for (QLabel* label : widget.findChildren<QLabel*>()) {
            if (!label->isVisible() || label->wordWrap() || label->text().isEmpty())
                continue;
            EXPECT_GE(label->width(), label->fontMetrics().horizontalAdvance(label->text()))
                << where.toStdString() << ": " << label->text().toStdString();
        }
    }
    static void shoot(QWidget& widget, const QString& name)
    {
        widget.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
        QTest::qWait(30);
        expectTextsFit(widget, name);
        save(widget, name);
    }
};

} // namespace

TEST_F(LibraryScreensTest, PagesAndEditorsInEachLanguageAndAppearance)
{
    for (const char* appearance : { "light", "dark" }) {
        shell.setAppearance(QLatin1String(appearance) == QLatin1String("dark") ? AppShell::Appearance::dark
                                                                              : AppShell::Appearance::light);
        for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
            environment.localization.setCurrentLanguage(language);
            const QString suffix = QStringLiteral("%1-%2").arg(appLanguageCode(language), QLatin1String(appearance));
            DictionarySettingsTab dictionary;
            dictionary.resize(730, 620);
            shoot(dictionary, QStringLiteral("dictionary-") + suffix);
            LibraryListView* list = dictionary.list();
            QTest::mouseMove(list->viewport(), list->partRect(0, LibraryListView::Part::text).center());
            QTest::qWait(30);
            save(dictionary, QStringLiteral("dictionary-hover-") + suffix);

            TextExpansionSettingsTab expansions;
            expansions.resize(730, 620);
            shoot(expansions, QStringLiteral("expansions-") + suffix);

            auto* wordEditor = new DictionaryEntryEditor(environment.store.dictionary()[0], &dictionary);
            shoot(*wordEditor, QStringLiteral("dictionary-editor-") + suffix);
            wordEditor->close();
            auto* expansionEditor = new TextExpansionEditor(std::nullopt, &expansions);
            shoot(*expansionEditor, QStringLiteral("expansion-editor-") + suffix);
            expansionEditor->close();
        }
    }
    // An empty dictionary.
    environment.store.setDictionary({});
    DictionarySettingsTab empty;
    empty.resize(730, 620);
    shoot(empty, QStringLiteral("dictionary-empty"));
}
