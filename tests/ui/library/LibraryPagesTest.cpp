// The dictionary and text-expansion pages and their editors against the real
// store: searching, reordering, switching, deleting after a question, and
// what the editors save.

#include "input/ShortcutManager.h"
#include "ui/library/LibraryEditing.h"
#include "ui/library/LibraryEditors.h"
#include "ui/library/LibraryList.h"
#include "ui/library/LibraryPages.h"
#include "ui/settings/EditableText.h"

#include "core/library/Preset.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QMenu>

#include <QSignalSpy>

#include <QAbstractButton>
#include <QAbstractItemModelTester>
#include <QLineEdit>
#include <QMessageBox>
#include <QScrollBar>
#include <QTest>

using namespace parlen;

namespace {

QStringList words(const QList<DictionaryEntry>& entries)
{
    QStringList list;
    for (const DictionaryEntry& entry : entries)
        list.append(entry.word);
    return list;
}

QStringList triggers(const QList<TextExpansion>& expansions)
{
    QStringList list;
    for (const TextExpansion& expansion : expansions)
        list.append(expansion.triggerPhrase);
    return list;
}

class LibraryPagesTest : public ::testing::Test {
protected:
    VirtualClock clock { QDateTime(QDate(2026, 3, 4), QTime(18, 0)) };
    ScopedInstall<Clock> installClock { clock };
    test::FakeCloudSyncEngine sync;
    ScopedInstall<CloudSyncEngine> installSync { sync };
    test::SettingsTestEnvironment environment;
    AppState& store = environment.store;

    void setDictionary(const QStringList& entries)
    {
        QList<DictionaryEntry> list;
        for (const QString& entry : entries) {
            const QStringList parts = entry.split(QLatin1Char('|'));
            list.append(DictionaryEntry(QUuid::createUuid(), parts[0], true, parts.value(1)));
        }
        store.setDictionary(list);
    }

    static QAbstractButton* buttonOfRole(QMessageBox* box, QMessageBox::ButtonRole role)
    {
        for (QAbstractButton* button : box->buttons()) {
            if (box->buttonRole(button) == role)
                return button;
        }
        return nullptr;
    }
    static void click(LibraryListView* list, int row, LibraryListView::Part part)
    {
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->partRect(row, part).center());
    }
    static void drag(LibraryListView* list, int fromRow, int toRow)
    {
        const QPoint from = list->partRect(fromRow, LibraryListView::Part::text).center();
        const QRect target = list->visualRect(list->libraryModel()->index(toRow));
        const QPoint to(from.x(), target.top() + 2);
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, from);
        QMouseEvent move(QEvent::MouseMove, QPointF(to), list->viewport()->mapToGlobal(QPointF(to)), Qt::NoButton,
                         Qt::LeftButton, {});
        QApplication::sendEvent(list->viewport(), &move);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, to);
    }
};

} // namespace

TEST_F(LibraryPagesTest, SearchesLookWhereEachPageSays)
{
    const QList<DictionaryEntry> entries = {
        DictionaryEntry(QUuid::createUuid(), QStringLiteral("Novotný"), true, QStringLiteral("kolega z účtárny")),
        DictionaryEntry(QUuid::createUuid(), QStringLiteral("Brno"), true, QString()),
        DictionaryEntry(QUuid::createUuid(), QStringLiteral("Kubernetes"), true, QStringLiteral("  ")),
    };
    struct Case {
        const char* query;
        QStringList found;
    };
    const Case dictionaryCases[] = {
        { "", { QStringLiteral("Novotný"), QStringLiteral("Brno"), QStringLiteral("Kubernetes") } },
        { "NOVOTNÝ", { QStringLiteral("Novotný") } },
        { "novotny", {} },                                  // diacritics count
        { "ÚČTÁRNY", { QStringLiteral("Novotný") } },         // the note too
        { " ", { QStringLiteral("Novotný"), QStringLiteral("Kubernetes") } }, // not trimmed
    };
    for (const Case& c : dictionaryCases)
        EXPECT_EQ(words(filteredDictionary(entries, QString::fromUtf8(c.query))), c.found) << c.query;

    const QList<TextExpansion> expansions = {
        TextExpansion(QUuid::createUuid(), QStringLiteral("moje adresa"), QStringLiteral("Dlouhá 12, Praha"), true,
                      QStringLiteral("domov")),
        TextExpansion(QUuid::createUuid(), QStringLiteral("podpis"), QStringLiteral("S pozdravem\nJan")),
    };
    EXPECT_EQ(triggers(filteredExpansions(expansions, QStringLiteral("MOJE"))), QStringList { QStringLiteral("moje adresa") });
    EXPECT_EQ(triggers(filteredExpansions(expansions, QStringLiteral("pozdravem"))), QStringList { QStringLiteral("podpis") });
    EXPECT_TRUE(filteredExpansions(expansions, QStringLiteral("domov")).isEmpty()) << "the note is not searched";
}

TEST_F(LibraryPagesTest, MovingByOffsets)
{
    const QStringList list { QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), QStringLiteral("d") };
    struct Case {
        QSet<int> sources;
        int destination;
        const char* result;
    };
    const Case cases[] = {
        { { 0 }, 2, "bacd" }, { { 0 }, 4, "bcda" }, { { 3 }, 0, "dabc" }, { { 1 }, 1, "abcd" },
        { { 1 }, 2, "abcd" }, { { 0, 2 }, 4, "bdac" }, { { 1, 3 }, 0, "bdac" }, { { 0, 1 }, 1, "abcd" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(movedByOffsets(list, c.sources, c.destination).join(QString()), QString::fromLatin1(c.result))
            << c.result;
}

TEST_F(LibraryPagesTest, AnEmptyDictionaryShowsItsEmptyStateWhateverTheSearch)
{
    store.setDictionary({});
    DictionarySettingsTab page;
    test::showActive(page);
    ASSERT_NE(page.emptyState(), nullptr);
    page.setSearchText(QStringLiteral("x"));
    EXPECT_NE(page.emptyState(), nullptr);
    EXPECT_TRUE(page.searchField()->isVisible());

    setDictionary({ QStringLiteral("Praha") });
    EXPECT_EQ(page.emptyState(), nullptr) << "a query that matches nothing shows an empty list, not the empty state";
    EXPECT_EQ(page.list()->libraryModel()->rowCount(), 0);
}

TEST_F(LibraryPagesTest, ReorderingOnlyWithoutASearchAndWithoutSync)
{
    setDictionary({ QStringLiteral("Alfa"), QStringLiteral("Beta"), QStringLiteral("Gama") });
    sync.calls.clear();
    DictionarySettingsTab page;
    test::showActive(page);
    drag(page.list(), 2, 0);
    EXPECT_EQ(words(store.dictionary()), (QStringList { QStringLiteral("Gama"), QStringLiteral("Alfa"), QStringLiteral("Beta") }));
    clock.advance(Milliseconds(600)); // the debounced write
    for (const auto& call : sync.calls)
        EXPECT_NE(call.recordType, DictionaryEntry::recordType) << "a new order is not queued for sync";

    page.setSearchText(QStringLiteral("a"));
    drag(page.list(), 2, 0);
    EXPECT_EQ(words(store.dictionary()), (QStringList { QStringLiteral("Gama"), QStringLiteral("Alfa"), QStringLiteral("Beta") }));
}

// The open page follows each change of the store as rows changed, inserted
// and removed (no reset, so the keyboard's place and the scroll position
// stay), and ends as a page made afresh would show it: the same rows, the
// same heights, the keyboard's place still on its entry while it is listed.
TEST_F(LibraryPagesTest, TheOpenListFollowsEachChangeAsIfMadeAfresh)
{
    using Change = std::function<void(AppState&)>;
    const auto entry = [](AppState& s, const char* word) {
        for (const DictionaryEntry& e : s.dictionary())
            if (e.word == QLatin1String(word))
                return e;
        ADD_FAILURE() << word;
        return DictionaryEntry();
    };
    const auto changed = [&](const char* word, auto edit) -> Change {
        return [=](AppState& s) {
            DictionaryEntry e = entry(s, word);
            edit(e);
            s.updateDictionaryEntry(e);
        };
    };
    const auto merged = [](auto edit) -> Change {
        return [=](AppState& s) {
            QList<DictionaryEntry> list = s.dictionary();
            edit(list);
            s.setDictionary(std::move(list));
        };
    };
    const struct {
        const char* name;
        const char* search;
        Change change;
        bool reset; // the model may start over (a new order)
    } cases[] = {
        { "word changed", "", changed("Delta", [](DictionaryEntry& e) { e.word = QStringLiteral("Delta2"); }), false },
        { "switched off", "", changed("Beta", [](DictionaryEntry& e) { e.isEnabled = false; }), false },
        { "a note added (a taller row)", "", changed("Alfa", [](DictionaryEntry& e) { e.note = QStringLiteral("poznámka"); }), false },
        { "its note taken away", "", changed("Gama", [](DictionaryEntry& e) { e.note.clear(); }), false },
        { "added", "", [](AppState& s) { s.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Omega"))); }, false },
        { "first deleted", "", [&](AppState& s) { s.deleteDictionaryEntry(entry(s, "Alfa")); }, false },
        { "the current deleted", "", [&](AppState& s) { s.deleteDictionaryEntry(entry(s, "Delta")); }, false },
        { "last deleted", "", [&](AppState& s) { s.deleteDictionaryEntry(entry(s, "Theta")); }, false },
        { "merged: changes, additions and deletions in several places", "",
          merged([](QList<DictionaryEntry>& list) {
              list[1].word = QStringLiteral("Beta2");
              list.removeAt(3);
              list.insert(0, DictionaryEntry(QUuid::createUuid(), QStringLiteral("Nula"), true, QStringLiteral("nová")));
              list.insert(4, DictionaryEntry(QUuid::createUuid(), QStringLiteral("Čtyři")));
              list.removeLast();
              list.append(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Konec")));
          }),
          false },
        { "merged: all new", "",
          merged([](QList<DictionaryEntry>& list) {
              list = { DictionaryEntry(QUuid::createUuid(), QStringLiteral("Jiné")) };
          }),
          false },
        { "merged: a new order", "", merged([](QList<DictionaryEntry>& list) { std::reverse(list.begin(), list.end()); }), true },
        { "an entry comes into the search", "a", changed("Zeta", [](DictionaryEntry& e) { e.word = QStringLiteral("Zetka"); }), false },
        { "an entry leaves the search", "a", changed("Gama", [](DictionaryEntry& e) { e.word = QStringLiteral("Gmm"); }), false },
        { "added within the search", "a", [](AppState& s) { s.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("Kappa"))); }, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setDictionary({ QStringLiteral("Alfa"), QStringLiteral("Beta"), QStringLiteral("Gama|třetí"), QStringLiteral("Delta"),
                        QStringLiteral("Epsilon|pátý"), QStringLiteral("Zeta"), QStringLiteral("Eta"), QStringLiteral("Theta") });
        DictionarySettingsTab page;
        page.resize(600, 300);
        page.setSearchText(QString::fromUtf8(c.search));
        test::showActive(page);
        LibraryListView* list = page.list();
        QAbstractItemModelTester tester(list->libraryModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
        const auto rowOf = [&](const QString& word) {
            const QList<LibraryRow>& rows = list->libraryModel()->rows();
            for (int i = 0; i < rows.size(); ++i)
                if (rows[i].title == word)
                    return i;
            return -1;
        };
        const QString currentWord = rowOf(QStringLiteral("Delta")) >= 0 ? QStringLiteral("Delta") : QStringLiteral("Beta");
        list->setCurrentIndex(list->libraryModel()->index(rowOf(currentWord)));
        const QUuid currentId = list->libraryModel()->rows().at(list->currentIndex().row()).id;
        QSignalSpy resets(list->libraryModel(), &QAbstractItemModel::modelReset);

        c.change(store);
        QCoreApplication::processEvents();

        DictionarySettingsTab fresh;
        fresh.resize(600, 300);
        fresh.setSearchText(QString::fromUtf8(c.search));
        test::showActive(fresh);
        const QList<LibraryRow>& rows = list->libraryModel()->rows();
        EXPECT_EQ(rows, fresh.list()->libraryModel()->rows());
        if (!c.reset) {
            EXPECT_EQ(resets.count(), 0);
        }
        for (int i = 0; i < rows.size() && i < fresh.list()->libraryModel()->rowCount(); ++i)
            EXPECT_EQ(list->visualRect(list->libraryModel()->index(i)),
                      fresh.list()->visualRect(fresh.list()->libraryModel()->index(i)))
                << rows[i].title.toStdString();
        const auto still = std::find_if(rows.begin(), rows.end(), [&](const LibraryRow& r) { return r.id == currentId; });
        if (still != rows.end())
            EXPECT_EQ(list->currentIndex().row(), int(still - rows.begin()));
        else
            EXPECT_FALSE(list->currentIndex().isValid());
    }
}

// A long dictionary opens with rows for its first entries and gets the
// others as the list is scrolled to its end; a search still looks through
// every entry, and a change is followed wherever it is.
TEST_F(LibraryPagesTest, ALongDictionaryGetsItsRowsAsTheListIsScrolled)
{
    QStringList entries;
    for (int i = 0; i < 700; ++i)
        entries.append(QStringLiteral("slovo%1").arg(i, 3, 10, QLatin1Char('0')));
    setDictionary(entries);
    DictionarySettingsTab page;
    page.resize(600, 400);
    test::showActive(page);
    LibraryListView* list = page.list();
    LibraryListModel* model = list->libraryModel();
    const int first = model->rowCount();
    EXPECT_GT(first, 0);
    EXPECT_LT(first, entries.size());
    const auto titles = [&] {
        QStringList shown;
        for (const LibraryRow& row : model->rows())
            shown.append(row.title);
        return shown;
    };
    EXPECT_EQ(titles(), entries.mid(0, first));

    // The last entry: found by a search, then the search cleared.
    page.setSearchText(QStringLiteral("slovo699"));
    EXPECT_EQ(titles(), QStringList { QStringLiteral("slovo699") });
    page.setSearchText(QString());
    EXPECT_EQ(model->rowCount(), first);

    // Scrolled to the end, again and again: every entry, in order.
    for (int round = 0; round < 10 && model->rowCount() < entries.size(); ++round) {
        QScrollBar* bar = list->verticalScrollBar();
        bar->setValue(bar->maximum());
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(titles(), entries);

    // A change at the end is followed like any other.
    QList<DictionaryEntry> dictionary = store.dictionary();
    dictionary.last().word = QStringLiteral("poslední");
    store.updateDictionaryEntry(dictionary.last());
    EXPECT_EQ(model->rows().last().title, QStringLiteral("poslední"));
}

TEST_F(LibraryPagesTest, SwitchingStampsTheEntryAndKeepsItsPlace)
{
    setDictionary({ QStringLiteral("Alfa"), QStringLiteral("Beta") });
    DictionarySettingsTab page;
    test::showActive(page);
    clock.advance(Milliseconds(60000));
    click(page.list(), 1, LibraryListView::Part::toggle);
    ASSERT_EQ(store.dictionary().size(), 2);
    EXPECT_FALSE(store.dictionary()[1].isEnabled);
    EXPECT_EQ(store.dictionary()[1].word, QStringLiteral("Beta"));
    EXPECT_EQ(store.dictionary()[1].modifiedAt, clock.now());
    EXPECT_FALSE(page.list()->libraryModel()->rows()[1].isEnabled);
}

TEST_F(LibraryPagesTest, DeletingAsksWithTheWordFirst)
{
    setDictionary({ QStringLiteral("Alfa"), QStringLiteral("Beta|řecké písmeno") });
    DictionarySettingsTab page;
    test::showActive(page);
    click(page.list(), 1, LibraryListView::Part::remove);
    ASSERT_TRUE(page.list()->deleteConfirmation());
    EXPECT_EQ(page.list()->deleteConfirmation()->text(), L(LocalizedString::deleteConfirmQuestion).arg(QStringLiteral("Beta")))
        << "the question is in the body, naming the item";
    buttonOfRole(page.list()->deleteConfirmation(), QMessageBox::RejectRole)->click();
    EXPECT_EQ(store.dictionary().size(), 2);
    click(page.list(), 1, LibraryListView::Part::remove);
    buttonOfRole(page.list()->deleteConfirmation(), QMessageBox::DestructiveRole)->click();
    EXPECT_EQ(words(store.dictionary()), QStringList { QStringLiteral("Alfa") });
    ASSERT_FALSE(sync.calls.empty());
    EXPECT_TRUE(sync.calls.back().deletion);
    EXPECT_EQ(sync.calls.back().recordType, QStringLiteral("DictionaryEntry"));
}

TEST_F(LibraryPagesTest, DeleteKeysInTheSearchFieldNeverDeleteAnEntry)
{
    setDictionary({ QStringLiteral("Alfa"), QStringLiteral("Beta") });
    DictionarySettingsTab page;
    test::showActive(page);
    QTest::keyClicks(page.searchField(), QStringLiteral("al"));
    for (Qt::Key key : { Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Backspace, Qt::Key_Delete })
        QTest::keyClick(page.searchField(), key);
    QTest::keyClick(page.list(), Qt::Key_Delete);
    EXPECT_EQ(store.dictionary().size(), 2);
}

TEST_F(LibraryPagesTest, RowsAreReachableByKeyboardAndTheirActionsWithoutHovering)
{
    setDictionary({ QStringLiteral("Alfa"), QStringLiteral("Beta") });
    DictionarySettingsTab page;
    test::showActive(page);
    LibraryListView* list = page.list();
    EXPECT_TRUE(list->focusPolicy() & Qt::TabFocus) << "Tab reaches the rows";
    list->setFocus();
    ASSERT_TRUE(test::waitUntil([&] { return list->hasFocus(); }, 2000));
    EXPECT_EQ(list->currentIndex().row(), 0);
    QTest::keyClick(list, Qt::Key_Down);
    EXPECT_EQ(list->currentIndex().row(), 1);

    QSignalSpy toggles(list, &LibraryListView::toggled);
    QTest::keyClick(list, Qt::Key_Space);
    ASSERT_EQ(toggles.size(), 1);
    EXPECT_EQ(toggles.at(0).at(0).toInt(), 1);

    // Delete asks first, as the row's button does.
    QTest::keyClick(list, Qt::Key_Delete);
    ASSERT_TRUE(list->deleteConfirmation());
    EXPECT_EQ(list->deleteConfirmation()->text(), L(LocalizedString::deleteConfirmQuestion).arg(QStringLiteral("Beta")));
    buttonOfRole(list->deleteConfirmation(), QMessageBox::RejectRole)->click();
    EXPECT_EQ(store.dictionary().size(), 2);

    // The same actions from the context menu.
    QMenu* menu = list->rowMenu(1);
    ASSERT_TRUE(menu);
    QStringList items;
    for (QAction* action : menu->actions())
        items << action->text();
    EXPECT_EQ(items, (QStringList { L(LocalizedString::editWord), L(LocalizedString::delete_) }));
    delete menu;
}

TEST_F(LibraryPagesTest, TheDictionaryEditorTrimsBlanksAndKeepsTheFlag)
{
    setDictionary({ QStringLiteral("Alfa") });
    DictionaryEntry disabled = store.dictionary()[0];
    disabled.isEnabled = false;
    store.updateDictionaryEntry(disabled);

    auto* adding = new DictionaryEntryEditor;
    adding->show();
    adding->wordField()->setText(QStringLiteral(" \t "));
    EXPECT_FALSE(adding->saveButton()->isEnabled());
    QTest::keyClick(adding->wordField(), Qt::Key_Return);
    EXPECT_EQ(store.dictionary().size(), 1) << "Return does nothing while the word is blank";
    adding->wordField()->setText(QStringLiteral("  Nové Město  "));
    adding->noteField()->setText(QStringLiteral("  "));
    QTest::keyClick(adding->wordField(), Qt::Key_Return);
    ASSERT_EQ(store.dictionary().size(), 2);
    EXPECT_EQ(store.dictionary()[1].word, QStringLiteral("Nové Město"));
    EXPECT_EQ(store.dictionary()[1].note, QStringLiteral("  "));
    EXPECT_TRUE(store.dictionary()[1].isEnabled);

    auto* editing = new DictionaryEntryEditor(store.dictionary()[0]);
    editing->show();
    EXPECT_EQ(editing->wordField()->text(), QStringLiteral("Alfa"));
    editing->wordField()->setText(QStringLiteral("Alfa Romeo"));
    editing->saveButton()->click();
    EXPECT_EQ(store.dictionary()[0].word, QStringLiteral("Alfa Romeo"));
    EXPECT_EQ(store.dictionary()[0].id, disabled.id);
    EXPECT_FALSE(store.dictionary()[0].isEnabled);

    // Escape leaves the store alone.
    QPointer<DictionaryEntryEditor> escaped = new DictionaryEntryEditor(store.dictionary()[0]);
    escaped->show();
    escaped->wordField()->setText(QStringLiteral("Jiné"));
    QTest::keyClick(escaped, Qt::Key_Escape);
    EXPECT_EQ(store.dictionary()[0].word, QStringLiteral("Alfa Romeo"));
}

TEST_F(LibraryPagesTest, TheExpansionEditorAppendsVariablesAndMakesDefaultsTheUsersOwn)
{
    auto* adding = new TextExpansionEditor;
    adding->show();
    adding->triggerField()->setText(QStringLiteral("\n  "));
    adding->expandedTextEditor()->setText(QStringLiteral("x"));
    EXPECT_FALSE(adding->saveButton()->isEnabled());
    adding->triggerField()->setText(QStringLiteral("  dnešek "));
    adding->expandedTextEditor()->setText(QStringLiteral("Dnes je "));
    adding->expandedTextEditor()->moveCursor(QTextCursor::Start);
    adding->variableChips()[0]->click();
    adding->variableChips()[1]->click();
    EXPECT_EQ(adding->expandedTextEditor()->text(), QStringLiteral("Dnes je ") + L(LocalizedString::varDateLong)
                                                        + L(LocalizedString::varTime));
    EXPECT_EQ(adding->saveButton()->text(), L(LocalizedString::add));
    const qsizetype before = store.textExpansions().size();
    adding->saveButton()->click();
    ASSERT_EQ(store.textExpansions().size(), before + 1);
    EXPECT_EQ(store.textExpansions().last().triggerPhrase, QStringLiteral("dnešek"));

    // A default expansion, once edited, is the user's own.
    const auto isDefault = [](const TextExpansion& e) { return e.isDefault; };
    const auto def = std::find_if(store.textExpansions().begin(), store.textExpansions().end(), isDefault);
    ASSERT_NE(def, store.textExpansions().end());
    const TextExpansion original = *def;
    const qsizetype place = def - store.textExpansions().begin();
    auto* editing = new TextExpansionEditor(original);
    editing->show();
    EXPECT_EQ(editing->saveButton()->text(), L(LocalizedString::save));
    editing->expandedTextEditor()->setText(QStringLiteral("   "));
    EXPECT_TRUE(editing->saveButton()->isEnabled()) << "a replacement of blanks is kept as typed";
    editing->saveButton()->click();
    const TextExpansion& edited = store.textExpansions()[place];
    EXPECT_EQ(edited.id, original.id);
    EXPECT_FALSE(edited.isDefault);
    EXPECT_FALSE(edited.defaultKey);
    EXPECT_EQ(edited.expandedText, QStringLiteral("   "));
}

TEST_F(LibraryPagesTest, TabInTheExpansionEditorGoesTriggerThenTextThenNote)
{
    TextExpansionEditor editor;
    // The focus chain as Tab walks it from the trigger, focusable widgets only.
    QList<QWidget*> order;
    QWidget* at = editor.triggerField();
    for (int steps = 0; steps < 50 && order.size() < 4; ++steps) {
        at = at->nextInFocusChain();
        if (at == editor.triggerField())
            break;
        if ((at->focusPolicy() & Qt::TabFocus) && at->isVisibleTo(&editor) && at->isEnabled()
            && (at == editor.expandedTextEditor() || at == editor.noteField()))
            order << at;
    }
    EXPECT_EQ(order, (QList<QWidget*> { editor.expandedTextEditor(), editor.noteField() }));
    EXPECT_TRUE(editor.expandedTextEditor()->tabChangesFocus()) << "Tab leaves the text, it is not typed into it";
}

TEST_F(LibraryPagesTest, TheExpansionListStrikesDisabledTriggersAndOpensTheEditorOnAClick)
{
    store.setTextExpansions({ TextExpansion(QUuid::createUuid(), QStringLiteral("adresa"), QStringLiteral("Dlouhá 12"), false) });
    TextExpansionSettingsTab page;
    test::showActive(page);
    const LibraryRow row = page.list()->libraryModel()->rows().first();
    EXPECT_TRUE(row.strikeWhenDisabled);
    EXPECT_FALSE(row.isEnabled);
    EXPECT_EQ(row.detail, QStringLiteral("Dlouhá 12"));
    // A click to the right of a short text still opens the editor.
    const QRect text = page.list()->partRect(0, LibraryListView::Part::text);
    QTest::mouseClick(page.list()->viewport(), Qt::LeftButton, {}, QPoint(text.right() - 2, text.center().y()));
    auto* editor = qobject_cast<TextExpansionEditor*>(page.editor());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->triggerField()->text(), QStringLiteral("adresa"));
}

TEST_F(LibraryPagesTest, PresetShortcutLabelsAndShortNames)
{
    ShortcutManager shortcuts;
    ScopedInstall<ShortcutManager> installShortcuts { shortcuts };
    // The keys as the shortcut page names them, and the user's own binding.
    EXPECT_EQ(presetShortcutLabel(0), QStringLiteral("Alt+Super+Shift+1"));
    EXPECT_EQ(presetShortcutLabel(8), QStringLiteral("Alt+Super+Shift+9"));
    EXPECT_TRUE(presetShortcutLabel(9).isEmpty());
    shortcuts.setShortcut(ShortcutAction::selectPreset2, 18, ModifierFlag::control); // the 1 key
    EXPECT_EQ(presetShortcutLabel(1), QStringLiteral("Ctrl+1"));
    shortcuts.toggleShortcut(ShortcutAction::selectPreset3);
    EXPECT_TRUE(presetShortcutLabel(2).isEmpty()) << "a switched-off shortcut is not shown";
    EXPECT_EQ(firstCharacters(QStringLiteral("Formální e-mailový"), 12), QStringLiteral("Formální e-m"));
    const QString emoji = QStringLiteral("👨‍👩‍👧");
    EXPECT_EQ(firstCharacters(emoji.repeated(13), 12), emoji.repeated(12));
    EXPECT_EQ(firstCharacters(QStringLiteral("e\u0301").repeated(13), 12), QStringLiteral("e\u0301").repeated(12));

    const QDateTime now = clock.now();
    const Preset added = editedPreset(std::nullopt, QStringLiteral("Dlouhý název stylu"), QString(), {}, {}, now);
    EXPECT_EQ(added.shortName, QStringLiteral("Dlouhý název"));
    EXPECT_EQ(added.icon, QStringLiteral("text.bubble"));
    EXPECT_TRUE(added.isEnabled);
    EXPECT_FALSE(added.isDefault);

    Preset original = added;
    original.isEnabled = false;
    original.translationTargetLanguage = QStringLiteral("en");
    const Preset edited = editedPreset(original, QStringLiteral("  "), QStringLiteral("Krátce"), QStringLiteral("Popis"),
                                       QString(), now);
    EXPECT_EQ(edited.id, original.id);
    EXPECT_EQ(edited.name, QStringLiteral("  ")) << "nothing is trimmed";
    EXPECT_EQ(edited.shortName, QStringLiteral("Krátce"));
    EXPECT_FALSE(edited.isEnabled) << "an edit keeps the enabled state";
    EXPECT_EQ(edited.translationTargetLanguage, QStringLiteral("en")) << "and the translation target";
}

TEST_F(LibraryPagesTest, ThePresetsPageSelectsLocksDuplicatesAndReorders)
{
    PresetsSettingsTab page;
    test::showActive(page);
    LibraryListView* list = page.list();
    const QList<Preset> presets = store.presets();
    ASSERT_GE(presets.size(), 3);
    const QList<LibraryRow>& rows = list->libraryModel()->rows();
    for (int i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].locked, presets[i].isTranscriptionPreset()) << i;
        EXPECT_EQ(rows[i].canEdit, !presets[i].isDefault) << i;
        EXPECT_EQ(rows[i].label, presetShortcutLabel(i)) << i;
    }

    // A click on the text selects an enabled preset.
    click(list, 2, LibraryListView::Part::text);
    ASSERT_TRUE(store.selectedPreset());
    EXPECT_EQ(store.selectedPreset()->id, presets[2].id);
    EXPECT_TRUE(list->libraryModel()->rows()[2].selected);

    // Duplicating appends an enabled user copy.
    click(list, 2, LibraryListView::Part::duplicate);
    ASSERT_EQ(store.presets().size(), presets.size() + 1);
    const Preset copy = store.presets().last();
    EXPECT_EQ(copy.name, presets[2].name + QStringLiteral(" 2"));
    EXPECT_FALSE(copy.isDefault);
    EXPECT_TRUE(list->libraryModel()->rows().last().canEdit);

    // A disabled preset shows no label and is not selected by a click.
    click(list, 1, LibraryListView::Part::toggle);
    EXPECT_FALSE(store.presets()[1].isEnabled);
    EXPECT_TRUE(list->libraryModel()->rows()[1].label.isEmpty());
    click(list, 1, LibraryListView::Part::text);
    EXPECT_EQ(store.selectedPreset()->id, presets[2].id);

    // The copy dragged to the top is saved and queued for sync.
    sync.calls.clear();
    drag(list, int(store.presets().size()) - 1, 0);
    EXPECT_EQ(store.presets().first().id, copy.id);
    EXPECT_EQ(list->libraryModel()->rows().first().label, presetShortcutLabel(0));
    clock.advance(Milliseconds(600));
    bool queued = false;
    for (const auto& call : sync.calls)
        queued = queued || (!call.deletion && call.recordType == Preset::recordType);
    EXPECT_TRUE(queued);

    // Deleting asks with the name first.
    click(list, 0, LibraryListView::Part::remove);
    ASSERT_TRUE(list->deleteConfirmation());
    EXPECT_EQ(list->deleteConfirmation()->text(), L(LocalizedString::deleteConfirmQuestion).arg(copy.name));
    buttonOfRole(list->deleteConfirmation(), QMessageBox::DestructiveRole)->click();
    EXPECT_EQ(store.presets().size(), presets.size());
}

TEST_F(LibraryPagesTest, ThePresetEditorCutsTheShortNameAsTyped)
{
    auto* editor = new PresetEditor;
    editor->show();
    EXPECT_FALSE(editor->saveButton()->isEnabled());
    editor->nameField()->setText(QStringLiteral("Zápis z porady"));
    QTest::keyClicks(editor->shortNameField(), QStringLiteral("abcdefghijklm"));
    EXPECT_EQ(editor->shortNameField()->text(), QStringLiteral("abcdefghijkl"));
    editor->promptEditor()->setText(QStringLiteral("Shrň poradu do bodů."));
    const qsizetype before = store.presets().size();
    QTest::keyClick(editor->nameField(), Qt::Key_Return);
    ASSERT_EQ(store.presets().size(), before + 1);
    EXPECT_EQ(store.presets().last().shortName, QStringLiteral("abcdefghijkl"));
    EXPECT_EQ(store.presets().last().systemPrompt, QStringLiteral("Shrň poradu do bodů."));
}
