// The dictionary and text-expansion pages with a realistic Czech library and
// their editors, drawn on an X server in each language and appearance; no
// single-line text is cut. Set PARLEN_SCREENSHOT_DIR to keep the pictures.

#include "ui/library/LibraryEditors.h"
#include "ui/library/LibraryList.h"
#include "ui/library/LibraryPages.h"
#include "ui/library/RuleEditors.h"
#include "ui/settings/SettingsWidgets.h"

#include "platform/Accessibility.h"
#include "platform/AppShell.h"
#include "platform/ApplicationWorkspace.h"
#include "processing/AppContextService.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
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

    // Runs `shootAll` in each appearance and language, with the pictures' name suffix ("cs-light").
    template <typename Shoot>
    void forEachLook(Shoot&& shootAll)
    {
        for (const char* appearance : { "light", "dark" }) {
            shell.setAppearance(QLatin1String(appearance) == QLatin1String("dark") ? AppShell::Appearance::dark
                                                                                  : AppShell::Appearance::light);
            for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
                environment.localization.setCurrentLanguage(language);
                shootAll(QStringLiteral("%1-%2").arg(appLanguageCode(language), QLatin1String(appearance)));
            }
        }
    }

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
    forEachLook([&](const QString& suffix) {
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

        PresetsSettingsTab presets;
        presets.resize(730, 620);
        shoot(presets, QStringLiteral("presets-") + suffix);
        LibraryListView* presetList = presets.list();
        QTest::mouseMove(presetList->viewport(), presetList->partRect(2, LibraryListView::Part::text).center());
        QTest::qWait(30);
        save(presets, QStringLiteral("presets-hover-") + suffix);
        auto* presetEditor = new PresetEditor(environment.store.presets()[2], &presets);
        shoot(*presetEditor, QStringLiteral("preset-editor-") + suffix);
        presetEditor->close();

        auto* wordEditor = new DictionaryEntryEditor(environment.store.dictionary()[0], &dictionary);
        shoot(*wordEditor, QStringLiteral("dictionary-editor-") + suffix);
        wordEditor->close();
        auto* expansionEditor = new TextExpansionEditor(std::nullopt, &expansions);
        shoot(*expansionEditor, QStringLiteral("expansion-editor-") + suffix);
        expansionEditor->close();
    });
    // An empty dictionary.
    environment.store.setDictionary({});
    DictionarySettingsTab empty;
    empty.resize(730, 620);
    shoot(empty, QStringLiteral("dictionary-empty"));
}

TEST_F(LibraryScreensTest, ContextRulesAndTheirEditorsInEachLanguageAndAppearance)
{
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    AppContextService service;
    ScopedInstall<AppContextService> installService { service };
    service.start();
    const char* applications[][2] = {
        { "thunderbird", "Thunderbird" }, { "org.telegram.desktop", "Telegram" },
        { "libreoffice-writer", "LibreOffice Writer" }, { "libreoffice-calc", "LibreOffice Calc" },
        { "libreoffice-impress", "LibreOffice Impress" }, { "org.gnome.TextEditor", "Textový editor" },
        { "code", "Visual Studio Code" }, { "signal-desktop", "Signal" }, { "org.gnome.Evolution", "Evolution" },
    };
    for (const auto& a : applications) {
        DesktopApplication application;
        application.id = QString::fromUtf8(a[0]);
        application.name = QString::fromUtf8(a[1]);
        workspace.installed.append(application);
    }
    const QList<Preset> presets = environment.store.presets();
    ASSERT_GE(presets.size(), 4);
    service.setWebRules({
        WebPresetRule(QUuid::createUuid(), QStringLiteral("mail.google.com"), QStringLiteral("Gmail"), presets[3].id),
        WebPresetRule(QUuid::createUuid(), QStringLiteral("chatgpt.com"), QStringLiteral("ChatGPT"), presets[1].id),
        WebPresetRule(QUuid::createUuid(), QStringLiteral("jira.firma.cz"), QStringLiteral("Jira (firemní)"),
                      QUuid::createUuid(), false),
    });
    service.setRules({
        AppPresetRule(QUuid::createUuid(), QStringLiteral("thunderbird"), QStringLiteral("Thunderbird"), presets[3].id),
        AppPresetRule(QUuid::createUuid(), QStringLiteral("libreoffice-writer"), QStringLiteral("LibreOffice Writer"),
                      presets[2].id),
        AppPresetRule(QUuid::createUuid(), QStringLiteral("org.telegram.desktop"), QStringLiteral("Telegram"),
                      presets[0].id, false),
    });

    forEachLook([&](const QString& suffix) {
        PresetsSettingsTab page;
        page.resize(730, 620);
        page.selectSubTab(PresetsSettingsTab::PresetSubTab::contextual);
        shoot(page, QStringLiteral("rules-") + suffix);
        // A desktop that does not say which application is focused.
        workspace.available = false;
        {
            PresetsSettingsTab hidden;
            hidden.resize(730, 620);
            hidden.selectSubTab(PresetsSettingsTab::PresetSubTab::contextual);
            shoot(hidden, QStringLiteral("rules-focus-unknown-") + suffix);
        }
        workspace.available = true;
        LibraryListView* list = page.ruleList();
        QTest::mouseMove(list->viewport(), list->partRect(1, LibraryListView::Part::text).center());
        QTest::qWait(30);
        save(page, QStringLiteral("rules-hover-") + suffix);
        QMenu* menu = page.addRuleButton()->menu();
        menu->popup(page.addRuleButton()->mapToGlobal(QPoint(0, page.addRuleButton()->height())));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        save(*menu, QStringLiteral("rules-menu-") + suffix);
        menu->close();

        auto* appEditor = new AppRuleEditorView(std::nullopt, service, &page);
        shoot(*appEditor, QStringLiteral("app-rule-editor-") + suffix);
        QTest::keyClicks(appEditor->searchField(), QStringLiteral("offi"));
        QTest::qWait(30);
        save(*appEditor, QStringLiteral("app-rule-suggestions-") + suffix);
        appEditor->suggestionButtons().first()->click();
        QTest::qWait(30);
        save(*appEditor, QStringLiteral("app-rule-chosen-") + suffix);
        appEditor->close();

        auto* webEditor = new WebRuleEditorView(service.webRules().first(), service, &page);
        shoot(*webEditor, QStringLiteral("web-rule-editor-") + suffix);
        webEditor->close();
    });
    service.setWebRules({});
    service.setRules({});
    PresetsSettingsTab empty;
    empty.resize(730, 620);
    empty.selectSubTab(PresetsSettingsTab::PresetSubTab::contextual);
    shoot(empty, QStringLiteral("rules-empty"));
}
