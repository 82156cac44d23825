// The rule editors and the contextual rules of the presets page against the
// real store and automatic-preset service on a fake desktop: the application
// search and suggested preset, what each editor saves, the ways out without
// saving, and the rule list's groups, switch, deletion and reordering.

#include "ui/library/LibraryList.h"
#include "ui/library/LibraryPages.h"
#include "ui/library/RuleEditors.h"
#include "ui/settings/SettingsWidgets.h"

#include "platform/Accessibility.h"
#include "platform/ApplicationWorkspace.h"
#include "processing/AppContextService.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QTest>

using namespace parlen;

namespace {

Preset preset(const char* name, bool enabled = true)
{
    Preset values;
    values.id = QUuid::createUuid();
    values.name = QString::fromUtf8(name);
    values.systemPrompt = QStringLiteral("Přepiš.");
    values.isEnabled = enabled;
    return Preset::make(values);
}

DesktopApplication desktopApp(const char* id, const char* name)
{
    DesktopApplication application;
    application.id = QString::fromUtf8(id);
    application.name = QString::fromUtf8(name);
    return application;
}

QStringList names(const QList<InstalledApplication>& applications)
{
    QStringList list;
    for (const InstalledApplication& application : applications)
        list.append(application.name);
    return list;
}

class RuleEditorsTest : public ::testing::Test {
protected:
    VirtualClock clock { QDateTime(QDate(2026, 3, 4), QTime(18, 0)) };
    ScopedInstall<Clock> installClock { clock };
    test::FakeCloudSyncEngine sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
    test::SettingsTestEnvironment environment;
    AppState& store = environment.store;
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    AppContextService service;
    ScopedInstall<AppContextService> installService { service };

    // Presets Email, Zpráva (off) and Přepis; no rules; Thunderbird suggests Email, Signal Zpráva.
    void SetUp() override
    {
        store.setPresets({ preset("Email"), preset("Zpráva", false), preset("Přepis") });
        service.start();
        service.setRules({});
        service.setWebRules({});
        workspace.installed = { desktopApp("thunderbird", "Thunderbird"), desktopApp("signal-desktop", "Signal"),
                                desktopApp("org.gnome.TextEditor", "Textový editor"),
                                desktopApp("libreoffice-writer", "LibreOffice Writer") };
        sync.calls.clear();
    }

    const Preset& presetNamed(const char* name) const
    {
        for (const Preset& p : store.presets()) {
            if (p.name == QString::fromUtf8(name))
                return p;
        }
        throw std::runtime_error(name);
    }
    bool queued(const QString& recordType, bool deletion) const
    {
        for (const auto& call : sync.calls) {
            if (call.recordType == recordType && call.deletion == deletion)
                return true;
        }
        return false;
    }
    static void click(LibraryListView* list, int row, LibraryListView::Part part)
    {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->partRect(row, part).center());
    }
    static void drag(LibraryListView* list, int fromRow, QPoint to)
    {
        const QPoint from = list->partRect(fromRow, LibraryListView::Part::text).center();
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), list->viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(list->viewport(), &move);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, to);
    }
    static QPoint topOf(LibraryListView* list, int row)
    {
        const QRect rect = list->visualRect(list->libraryModel()->index(row));
        return QPoint(rect.center().x(), rect.top() + 2);
    }
};

} // namespace

TEST_F(RuleEditorsTest, TheApplicationSearchLooksAtNamesAsTyped)
{
    const QList<InstalledApplication> catalogue = {
        { QStringLiteral("org.gnome.Calculator"), QStringLiteral("Kalkulačka") },
        { QStringLiteral("libreoffice-writer"), QStringLiteral("LibreOffice Writer") },
        { QStringLiteral("thunderbird"), QStringLiteral("Thunderbird") },
    };
    struct Case {
        const char* text;
        QStringList found;
    };
    const Case cases[] = {
        { "", {} },
        { "THUN", { QStringLiteral("Thunderbird") } },
        { "kalkulačka", { QStringLiteral("Kalkulačka") } },
        { "gnome", {} },                                          // the id is not searched
        { " ", { QStringLiteral("LibreOffice Writer") } },        // not trimmed: names with a space
        { "e", { QStringLiteral("LibreOffice Writer"), QStringLiteral("Thunderbird") } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(names(AppRuleEditorView::filteredApps(catalogue, QString::fromUtf8(c.text))), c.found) << c.text;
}

TEST_F(RuleEditorsTest, AddingAnApplicationRuleWithTheSuggestedPreset)
{
    // Eight matching applications: the list shows the first six, in name order.
    for (int i = 0; i < 8; ++i)
        workspace.installed.append(desktopApp(qPrintable(QStringLiteral("tool%1").arg(i)),
                                              qPrintable(QStringLiteral("Nástroj %1").arg(i))));
    auto* editor = new AppRuleEditorView;
    editor->show();
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    QTest::keyClicks(editor->searchField(), QStringLiteral("STROJ"));
    EXPECT_TRUE(editor->suggestionList()->isVisible());
    ASSERT_EQ(editor->suggestionButtons().size(), AppRuleEditorView::maxSuggestions);
    EXPECT_EQ(editor->suggestionButtons().first()->text(), QStringLiteral("Nástroj 0"));
    editor->searchField()->clear();
    EXPECT_FALSE(editor->suggestionList()->isVisible());

    // An application started meanwhile is found at the next keystroke.
    RunningApplication running;
    running.desktopId = QStringLiteral("thunderbird-nightly");
    running.localizedName = QStringLiteral("Thunderbird Daily");
    workspace.running = { running };
    QTest::keyClicks(editor->searchField(), QStringLiteral("thun"));
    ASSERT_EQ(editor->suggestionButtons().size(), 2);
    // Return in the field chooses nothing.
    QTest::keyClick(editor->searchField(), Qt::Key_Return);
    EXPECT_FALSE(editor->selectedApp());
    editor->suggestionButtons()[0]->click();
    ASSERT_TRUE(editor->selectedApp());
    EXPECT_EQ(editor->selectedApp()->desktopId, QStringLiteral("thunderbird"));
    EXPECT_TRUE(editor->applicationCard()->isVisible());
    EXPECT_FALSE(editor->searchField()->isVisible());
    EXPECT_FALSE(editor->suggestionList()->isVisible());
    ASSERT_TRUE(editor->presetPicker()->selectedPreset());
    EXPECT_EQ(editor->presetPicker()->selectedPreset()->name, QStringLiteral("Email"));

    // The preset chosen stays when another application is chosen, even one with a suggestion.
    editor->presetPicker()->selectPreset(presetNamed("Přepis").id);
    editor->clearApplicationButton()->click();
    EXPECT_TRUE(editor->searchField()->isVisible());
    EXPECT_TRUE(editor->searchField()->text().isEmpty());
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    QTest::keyClicks(editor->searchField(), QStringLiteral("Thunderbird"));
    editor->suggestionButtons()[0]->click();
    EXPECT_EQ(editor->presetPicker()->selectedPreset()->name, QStringLiteral("Přepis"));

    // An older rule for the same application is replaced.
    service.addAppRule(AppPresetRule(QUuid::createUuid(), QStringLiteral("thunderbird"), QStringLiteral("Thunderbird"),
                                     presetNamed("Email").id, false));
    sync.calls.clear();
    QSignalSpy closed(editor, &QDialog::finished);
    test::showActive(*editor, editor->size()); // shortcuts work in the active window
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    ASSERT_EQ(closed.size(), 1);
    ASSERT_EQ(service.rules().size(), 1);
    const AppPresetRule saved = service.rules().first();
    EXPECT_EQ(saved.appName, QStringLiteral("Thunderbird"));
    EXPECT_EQ(saved.presetId, presetNamed("Přepis").id);
    EXPECT_TRUE(saved.isEnabled);
    EXPECT_EQ(saved.modifiedAt, clock.now());
    EXPECT_TRUE(queued(AppPresetRule::recordType, false));
}

TEST_F(RuleEditorsTest, ADisabledSuggestionIsNotChosen)
{
    auto* editor = new AppRuleEditorView;
    editor->show();
    QTest::keyClicks(editor->searchField(), QStringLiteral("sig"));
    ASSERT_EQ(editor->suggestionButtons().size(), 1);
    editor->suggestionButtons()[0]->click();
    EXPECT_FALSE(editor->presetPicker()->selectedPreset()) << "Zpráva is switched off";
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    // Only enabled presets are offered, after the entry for none.
    EXPECT_EQ(editor->presetPicker()->comboBox()->count(), 3);
    editor->close();
}

TEST_F(RuleEditorsTest, EditingAnApplicationRuleKeepsItsIdentity)
{
    const QDateTime stamped(QDate(2026, 1, 2), QTime(9, 0));
    const AppPresetRule rule(QUuid::createUuid(), QStringLiteral("thunderbird"), QStringLiteral("Thunderbird"),
                             presetNamed("Email").id, false, stamped);
    const AppPresetRule other(QUuid::createUuid(), QStringLiteral("signal-desktop"), QStringLiteral("Signal"),
                              presetNamed("Email").id, true, stamped);
    service.setRules({ rule, other });

    auto* editor = new AppRuleEditorView(rule);
    editor->show();
    EXPECT_TRUE(editor->applicationCard()->isVisible());
    EXPECT_EQ(editor->presetPicker()->selectedPreset()->id, rule.presetId);
    // Moved to the application another rule names: saved without a check.
    editor->clearApplicationButton()->click();
    QTest::keyClicks(editor->searchField(), QStringLiteral("signal"));
    editor->suggestionButtons()[0]->click();
    editor->presetPicker()->selectPreset(presetNamed("Přepis").id);
    editor->saveButton()->click();
    ASSERT_EQ(service.rules().size(), 2);
    const AppPresetRule saved = service.rules().first();
    EXPECT_EQ(saved.id, rule.id);
    EXPECT_EQ(saved.appDesktopId, QStringLiteral("signal-desktop"));
    EXPECT_EQ(saved.presetId, presetNamed("Přepis").id);
    EXPECT_FALSE(saved.isEnabled);
    EXPECT_EQ(saved.modifiedAt, clock.now()); // the edit is newer than every other device's copy

    // A rule whose preset is switched off opens with none chosen, and cannot be saved until one is.
    AppPresetRule offRule = rule;
    offRule.presetId = presetNamed("Zpráva").id;
    auto* second = new AppRuleEditorView(offRule);
    second->show();
    EXPECT_FALSE(second->presetPicker()->selectedPreset());
    EXPECT_FALSE(second->saveButton()->isEnabled());
    second->close();
}

TEST_F(RuleEditorsTest, EveryWayOutButSaveWritesNothing)
{
    const QList<WebPresetRule> before = service.webRules();
    using Close = std::function<void(WebRuleEditorView*)>;
    const std::pair<const char*, Close> ways[] = {
        { "Escape", [](WebRuleEditorView* e) { QTest::keyClick(e->patternField(), Qt::Key_Escape); } },
        { "Ctrl+Escape", [](WebRuleEditorView* e) { QTest::keyClick(e, Qt::Key_Escape, Qt::ControlModifier); } },
        { "Cancel", [](WebRuleEditorView* e) { e->cancelButton()->click(); } },
        { "Return", [](WebRuleEditorView* e) { QTest::keyClick(e->nameField(), Qt::Key_Return); e->close(); } },
    };
    for (const auto& [name, close] : ways) {
        auto* editor = new WebRuleEditorView;
        test::showActive(*editor, editor->size());
        editor->patternField()->setText(QStringLiteral("mail.google.com"));
        editor->nameField()->setText(QStringLiteral("Gmail"));
        editor->presetPicker()->selectPreset(presetNamed("Email").id);
        QSignalSpy closed(editor, &QDialog::finished);
        close(editor);
        EXPECT_EQ(closed.size(), 1) << name;
        EXPECT_EQ(service.webRules(), before) << name;
    }
    // Ctrl+Return on an incomplete rule neither saves nor closes.
    auto* editor = new WebRuleEditorView;
    test::showActive(*editor, editor->size());
    editor->patternField()->setText(QStringLiteral("mail.google.com"));
    editor->nameField()->setText(QStringLiteral(" \t"));
    editor->presetPicker()->selectPreset(presetNamed("Email").id);
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
    EXPECT_TRUE(editor->isVisible());
    EXPECT_TRUE(service.webRules().isEmpty());
    editor->close();
}

TEST_F(RuleEditorsTest, TheWebsiteEditorTrimsTheEndsAndKeepsTheRest)
{
    const WebPresetRule older(QUuid::createUuid(), QStringLiteral("https://Mail.Google.com/mail"),
                              QStringLiteral("Starý"), presetNamed("Přepis").id, false);
    service.setWebRules({ older });
    auto* editor = new WebRuleEditorView;
    editor->show();
    EXPECT_EQ(editor->presetPicker()->comboBox()->currentIndex(), 0);
    editor->patternField()->setText(QStringLiteral("  HTTPS://mail.google.com/MAIL  "));
    editor->nameField()->setText(QStringLiteral(" Pošta  Google "));
    editor->presetPicker()->selectPreset(presetNamed("Email").id);
    sync.calls.clear();
    editor->saveButton()->click();
    // The older rule with the same pattern in other letter case is replaced.
    ASSERT_EQ(service.webRules().size(), 1);
    const WebPresetRule added = service.webRules().first();
    EXPECT_NE(added.id, older.id);
    EXPECT_EQ(added.urlPattern, QStringLiteral("HTTPS://mail.google.com/MAIL"));
    EXPECT_EQ(added.displayName, QStringLiteral("Pošta  Google"));
    EXPECT_TRUE(added.isEnabled);
    EXPECT_EQ(added.modifiedAt, clock.now());
    EXPECT_TRUE(queued(WebPresetRule::recordType, false));

    // Editing keeps the id and the switch, and takes a new change time even when only the preset changes.
    WebPresetRule stored = added;
    stored.isEnabled = false;
    stored.modifiedAt = QDateTime(QDate(2026, 1, 2), QTime(9, 0));
    service.setWebRules({ stored });
    auto* edit = new WebRuleEditorView(stored);
    edit->show();
    EXPECT_EQ(edit->patternField()->text(), stored.urlPattern);
    EXPECT_EQ(edit->nameField()->text(), stored.displayName);
    edit->presetPicker()->selectPreset(presetNamed("Přepis").id);
    edit->saveButton()->click();
    WebPresetRule expected = stored;
    expected.presetId = presetNamed("Přepis").id;
    expected.modifiedAt = clock.now();
    EXPECT_EQ(service.webRules(), QList<WebPresetRule> { expected });
}

TEST_F(RuleEditorsTest, TheRuleListShowsWebsitesFirstAndActsOnEachGroup)
{
    PresetsSettingsTab page;
    test::showActive(page);
    EXPECT_EQ(page.selectedSubTab(), PresetsSettingsTab::PresetSubTab::presets);
    EXPECT_TRUE(page.addButton()->isVisible());
    EXPECT_FALSE(page.addRuleButton()->isVisible());
    page.subTabControl()->segment(int(PresetsSettingsTab::PresetSubTab::contextual))->click();
    EXPECT_FALSE(page.addButton()->isVisible());
    EXPECT_TRUE(page.addRuleButton()->isVisible());
    ASSERT_TRUE(page.rulesEmptyState());
    EXPECT_TRUE(page.rulesEmptyState()->isVisible());

    // The menu offers the website rule before the application rule, each opening its own empty editor.
    const QList<QAction*> items = page.addRuleButton()->menu()->actions();
    ASSERT_EQ(items.size(), 2);
    items[0]->trigger();
    EXPECT_TRUE(qobject_cast<WebRuleEditorView*>(page.editor()));
    items[1]->trigger();
    auto* appEditor = qobject_cast<AppRuleEditorView*>(page.editor());
    ASSERT_TRUE(appEditor);
    EXPECT_FALSE(appEditor->selectedApp());
    appEditor->close();

    const QUuid email = presetNamed("Email").id;
    const QUuid off = presetNamed("Zpráva").id;
    service.addAppRule(AppPresetRule::make(QStringLiteral("thunderbird"), QStringLiteral("Thunderbird"), email));
    service.addAppRule(AppPresetRule::make(QStringLiteral("signal-desktop"), QStringLiteral("Signal"), off));
    service.addWebRule(WebPresetRule(QUuid::createUuid(), QStringLiteral("mail.google.com"), QStringLiteral("Gmail"),
                                     QUuid::createUuid()));
    service.addWebRule(WebPresetRule(QUuid::createUuid(), QStringLiteral("github.com"), QStringLiteral("GitHub"), email));
    EXPECT_FALSE(page.rulesEmptyState());
    LibraryListView* list = page.ruleList();
    auto rows = [list] {
        QStringList texts;
        for (const LibraryRow& row : list->libraryModel()->rows())
            texts.append(row.title + QLatin1Char('>') + row.note + QLatin1Char('/') + row.badge);
        return texts;
    };
    EXPECT_EQ(rows(), (QStringList { QStringLiteral("Gmail>?/Web"), QStringLiteral("GitHub>Email/Web"),
                                     QStringLiteral("Thunderbird>Email/Aplikace"),
                                     QStringLiteral("Signal>Zpráva/Aplikace") }));
    // A renamed preset is shown renamed.
    Preset renamed = presetNamed("Email");
    renamed.name = QStringLiteral("Pošta");
    store.setPresets({ renamed, presetNamed("Zpráva"), presetNamed("Přepis") });
    EXPECT_EQ(list->libraryModel()->rows()[1].note, QStringLiteral("Pošta"));

    // The switch stamps the rule and queues it; the trash deletes at once.
    clock.advance(Milliseconds(60'000));
    sync.calls.clear();
    click(list, 2, LibraryListView::Part::toggle);
    EXPECT_FALSE(service.rules()[0].isEnabled);
    EXPECT_EQ(service.rules()[0].modifiedAt, clock.now());
    EXPECT_TRUE(queued(AppPresetRule::recordType, false));
    click(list, 0, LibraryListView::Part::remove);
    EXPECT_FALSE(list->deleteConfirmation());
    EXPECT_EQ(service.webRules().size(), 1);
    EXPECT_TRUE(queued(WebPresetRule::recordType, true));

    // A drag stays within its group and is saved without sync: Signal dropped on top of the list
    // becomes the first application rule, GitHub dropped at the bottom the last website rule.
    const QList<WebPresetRule> web = service.webRules();
    sync.calls.clear();
    drag(list, 2, topOf(list, 0));
    EXPECT_EQ(service.rules()[0].appName, QStringLiteral("Signal"));
    EXPECT_EQ(service.webRules(), web);
    EXPECT_EQ(rows()[1], QStringLiteral("Signal>Zpráva/Aplikace"));
    drag(list, 0, QPoint(topOf(list, 2).x(), list->viewport()->height() - 2));
    EXPECT_EQ(service.webRules(), web);
    EXPECT_TRUE(sync.calls.empty());
    EXPECT_TRUE(environment.defaults.string(AppContextService::appRulesKey).value_or(QString()).indexOf(QStringLiteral("Signal"))
                < environment.defaults.string(AppContextService::appRulesKey).value_or(QString()).indexOf(QStringLiteral("Thunderbird")));

    // The pencil opens the rule's own editor.
    list->viewport()->update();
    QTest::mouseMove(list->viewport(), list->partRect(0, LibraryListView::Part::text).center());
    click(list, 0, LibraryListView::Part::edit);
    auto* webEditor = qobject_cast<WebRuleEditorView*>(page.editor());
    ASSERT_TRUE(webEditor);
    EXPECT_EQ(webEditor->nameField()->text(), QStringLiteral("GitHub"));
    webEditor->close();

    // Back on the presets, nothing in the service changed.
    const QList<AppPresetRule> apps = service.rules();
    page.subTabControl()->segment(int(PresetsSettingsTab::PresetSubTab::presets))->click();
    EXPECT_TRUE(page.addButton()->isVisible());
    EXPECT_EQ(service.rules(), apps);
}

TEST_F(RuleEditorsTest, TheRulesPageSaysWhyWhenTheDesktopHidesTheFocusedApplication)
{
    for (const bool known : { true, false }) {
        workspace.available = known;
        PresetsSettingsTab page;
        test::showActive(page);
        page.subTabControl()->segment(int(PresetsSettingsTab::PresetSubTab::contextual))->click();
        ASSERT_TRUE(page.focusUnknownNotice());
        EXPECT_EQ(page.focusUnknownNotice()->isVisible(), !known);
        EXPECT_EQ(page.focusUnknownNotice()->textFormat(), Qt::PlainText);
    }
}
