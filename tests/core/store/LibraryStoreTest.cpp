// The store's library: editing with debounced writes and sync queueing,
// loading stored lists of every older form, and the interface-language refresh.
#include "core/store/AppState.h"
#include "core/text/FuzzyMatcher.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/DictationNotices.h"
#include "platform/AppShell.h"
#include "platform/Clipboard.h"
#include "platform/SettingsStore.h"

#include "support/FakeCloudSyncEngine.h"
#include "support/LogCapture.h"
#include "support/QtPrinters.h"
#include "support/QuietStore.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

using namespace parlen;
using namespace std::chrono_literals;

namespace {

QUuid uuid(int n)
{
    return *json::parseUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

class LibraryStoreTest : public ::testing::Test, protected test::QuietStoreServices {
protected:
    std::unique_ptr<AppState> started()
    {
        auto state = std::make_unique<AppState>();
        state->start();
        return state;
    }

    void clearDefaults()
    {
        const std::map<QString, QVariant> all = defaults.values();
        for (const auto& entry : all)
            defaults.remove(entry.first);
    }
    void store(const QString& key, const char* json) { defaults.setValue(key, QString::fromUtf8(json)); }
    QString stored(const QString& key) const { return defaults.string(key).value_or(QString()); }
    QJsonArray storedArray(const QString& key) const { return QJsonDocument::fromJson(stored(key).toUtf8()).array(); }

    std::vector<test::FakeCloudSyncEngine::Call> calls(const QString& recordType) const
    {
        std::vector<test::FakeCloudSyncEngine::Call> out;
        for (const auto& call : sync.calls)
            if (call.recordType == recordType)
                out.push_back(call);
        return out;
    }

    static DictionaryEntry entry(int n, const char* word)
    {
        DictionaryEntry e;
        e.id = uuid(n);
        e.word = QString::fromUtf8(word);
        return e;
    }
    static TextExpansion expansion(int n, const char* trigger, const char* text)
    {
        TextExpansion e;
        e.id = uuid(n);
        e.triggerPhrase = QString::fromUtf8(trigger);
        e.expandedText = QString::fromUtf8(text);
        return e;
    }
    using ExpansionList = std::vector<std::pair<const char*, const char*>>;
    // `text` after the expansions (trigger, text), listed in this order.
    static QString expanded(const ExpansionList& expansions, const QString& text)
    {
        AppState state;
        QList<TextExpansion> list;
        int n = 0;
        for (const auto& [trigger, replacement] : expansions)
            list.append(expansion(++n, trigger, replacement));
        state.setTextExpansions(list);
        return state.applyTextExpansions(text);
    }
    static Preset userPreset(int n, const char* name, const char* shortName = "")
    {
        return Preset::make({ .id = uuid(n), .name = QString::fromUtf8(name), .shortName = QString::fromUtf8(shortName),
                              .systemPrompt = QStringLiteral("Přepiš to.") });
    }
};

// ---- editing and saving ----

TEST_F(LibraryStoreTest, ABurstOfEditsIsOneWriteThatQueuesEveryChangedEntry)
{
    AppState state;
    state.setDictionary({ entry(9, "Brno") });
    state.addDictionaryEntry(entry(1, "Praha"));
    clock.advance(400ms);
    state.addDictionaryEntry(entry(2, "Ostrava"));
    state.deleteDictionaryEntry(entry(9, "Brno"));
    ASSERT_EQ(sync.calls.size(), 1u) << "the deletion is queued at once";
    EXPECT_TRUE(sync.calls[0].deletion);
    EXPECT_EQ(sync.calls[0].ids, QList<QUuid> { uuid(9) });
    EXPECT_EQ(sync.calls[0].recordType, QStringLiteral("DictionaryEntry"));

    clock.advance(499ms);
    EXPECT_FALSE(defaults.contains(QStringLiteral("dictionary")));
    clock.advance(1ms);
    state.waitForLibraryWrites();
    const QJsonArray written = storedArray(QStringLiteral("dictionary"));
    ASSERT_EQ(written.size(), 2);
    EXPECT_EQ(DictionaryEntry::fromJson(written[0])->word, QStringLiteral("Praha"));
    EXPECT_EQ(DictionaryEntry::fromJson(written[1])->modifiedAt, clock.now().addMSecs(-500)) << "stamped by the store";
    EXPECT_FALSE(stored(QStringLiteral("dictionary")).contains(QLatin1Char('\n'))) << "compact";
    // Both additions are queued, although the second call replaced the first's write.
    ASSERT_EQ(sync.calls.size(), 2u);
    EXPECT_FALSE(sync.calls[1].deletion);
    EXPECT_EQ(sync.calls[1].ids, (QList<QUuid> { uuid(1), uuid(2) }));

    clock.advance(10s);
    EXPECT_EQ(sync.calls.size(), 2u) << "nothing more is written";
}

TEST_F(LibraryStoreTest, ListsHaveTheirOwnSlotsAndFlushOnQuit)
{
    AppState state;
    TextExpansion builtIn = expansion(3, "dnešní datum", "{datum}");
    builtIn.isDefault = true;
    state.setTextExpansions({ builtIn });
    state.addTextExpansion(expansion(1, "podpis", "S pozdravem"));
    clock.advance(300ms);
    state.addDictionaryEntry(entry(2, "Praha"));
    clock.advance(200ms);
    state.waitForLibraryWrites();
    EXPECT_TRUE(defaults.contains(QStringLiteral("textExpansions"))) << "not pushed back by the dictionary";
    EXPECT_FALSE(defaults.contains(QStringLiteral("dictionary")));
    state.updateTextExpansion(builtIn); // default expansions can be edited; they never sync
    state.flushPendingWrites();
    EXPECT_TRUE(defaults.contains(QStringLiteral("dictionary")));
    EXPECT_EQ(calls(QStringLiteral("TextExpansion")).back().ids, QList<QUuid> {});
    const size_t before = sync.calls.size();
    clock.advance(10s);
    EXPECT_EQ(sync.calls.size(), before);
}

// Settings that note whether the interface thread wrote a library list, and
// hold those writes back until the test lets them go (or five seconds have passed).
struct HeldLibrarySettings : MemoryDefaults {
    explicit HeldLibrarySettings(const MemoryDefaults& from) : MemoryDefaults(from) { }
    ~HeldLibrarySettings() override { waitForWriteHolds(); }
    std::mutex mutex;
    std::shared_ptr<std::promise<void>> released = std::make_shared<std::promise<void>>();
    std::shared_future<void> gate = released->get_future().share();
    std::atomic<bool> writtenOnInterfaceThread { false };
    QList<qsizetype> writtenSizes; // of the dictionaries stored, in order
    std::atomic<int>* dictionaryWrites = nullptr; // counted outside, if given
    void hold()
    {
        std::lock_guard lock(mutex);
        released = std::make_shared<std::promise<void>>();
        gate = released->get_future().share();
    }
    void release() { released->set_value(); }
    void setValue(const QString& key, const QVariant& value) override
    {
        if (key == QLatin1String("dictionary")) {
            if (QThread::currentThread() == QCoreApplication::instance()->thread())
                writtenOnInterfaceThread = true;
            std::shared_future<void> wait;
            {
                std::lock_guard lock(mutex);
                wait = gate;
            }
            wait.wait_for(std::chrono::seconds(5));
            std::lock_guard lock(mutex);
            writtenSizes.append(QJsonDocument::fromJson(value.toString().toUtf8()).array().size());
            if (dictionaryWrites)
                ++*dictionaryWrites;
        }
        MemoryDefaults::setValue(key, value);
    }
};

TEST_F(LibraryStoreTest, WritesRunOnTheirOwnThreadInOrderAndAreWaitedFor)
{
    HeldLibrarySettings held(defaults);
    ScopedInstall<SettingsStore> installHeld(held);
    AppState state;
    state.addDictionaryEntry(entry(1, "Praha"));
    clock.advance(500ms);
    state.addDictionaryEntry(entry(2, "Brno"));
    clock.advance(500ms);
    // Both writes are due; the interface thread went on while they wait, and
    // queued what they send in the order of the edits.
    EXPECT_FALSE(held.contains(QStringLiteral("dictionary")));
    EXPECT_FALSE(held.writtenOnInterfaceThread);
    ASSERT_EQ(sync.calls.size(), 2u);
    EXPECT_EQ(sync.calls[0].ids, QList<QUuid> { uuid(1) });
    EXPECT_EQ(sync.calls[1].ids, QList<QUuid> { uuid(2) });

    // A sync waits for them: stored one after the other, the newest list last.
    held.release();
    state.writePendingLibrary();
    EXPECT_EQ(held.writtenSizes, (QList<qsizetype> { 1, 2 }));
    EXPECT_EQ(QJsonDocument::fromJson(held.string(QStringLiteral("dictionary"))->toUtf8()).array().size(), 2);

    // So does a quit, for a write already under way and for one still waiting for its moment.
    held.hold();
    state.addDictionaryEntry(entry(3, "Ostrava"));
    clock.advance(500ms);
    state.addDictionaryEntry(entry(4, "Plzeň"));
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        held.release();
    });
    state.flushPendingWrites();
    opener.join();
    EXPECT_EQ(held.writtenSizes, (QList<qsizetype> { 1, 2, 3, 4 }));
    EXPECT_EQ(QJsonDocument::fromJson(held.string(QStringLiteral("dictionary"))->toUtf8()).array().size(), 4);
    EXPECT_FALSE(held.writtenOnInterfaceThread);
}

// A test (or the program's end) may put its settings away while a list is
// still waiting on the writer thread: the store ends only after the write.
TEST_F(LibraryStoreTest, ASettingsStoreEndsOnlyAfterTheWritesQueuedForIt)
{
    AppState state;
    std::atomic<int> writes = 0;
    std::thread opener;
    {
        auto held = std::make_unique<HeldLibrarySettings>(defaults);
        held->dictionaryWrites = &writes;
        ScopedInstall<SettingsStore> installHeld(*held);
        state.addDictionaryEntry(entry(1, "Praha"));
        clock.advance(500ms);
        ASSERT_EQ(writes, 0) << "held on the writer thread";
        opener = std::thread([raw = held.get()] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            raw->release();
        });
    }
    EXPECT_EQ(writes, 1);
    opener.join();
    // Later writes go to the store in place now.
    state.addDictionaryEntry(entry(2, "Brno"));
    state.flushPendingWrites();
    EXPECT_EQ(QJsonDocument::fromJson(defaults.string(QStringLiteral("dictionary"))->toUtf8()).array().size(), 2);
}

TEST_F(LibraryStoreTest, PresetEditingRules)
{
    AppState state;
    state.setPresets(Preset::defaultPresets());
    const Preset transcription = state.presets().at(0);
    const Preset email = state.presets().at(3);
    test::LogCapture logs;

    // Built-in presets cannot be updated, also through a copy that no longer says it is built in.
    state.updatePreset(transcription);
    Preset disguised = email;
    disguised.isDefault = false;
    disguised.systemPrompt = QStringLiteral("jiné");
    state.updatePreset(disguised);
    EXPECT_EQ(logs.messages().filter(QStringLiteral("[AppState] Cannot update built-in preset: ")).size(), 2);
    EXPECT_EQ(state.presets().at(3), email);

    // The transcription preset cannot be deleted; other built-ins can.
    state.deletePreset(transcription);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Cannot delete the transcription preset (no storeId)")));
    state.deletePreset(email);
    EXPECT_EQ(state.presets().size(), 4);
    ASSERT_EQ(calls(QStringLiteral("Preset")).size(), 1u);
    EXPECT_TRUE(sync.calls[0].deletion);

    // Duplicates get " 2" and the 12-character short-name rule.
    state.setPresets({ userPreset(1, "Formatting", "Formatting"), userPreset(2, "Dlouhý název", "ABCDEFGHIJK"),
                       userPreset(3, "Formatting", "") });
    for (const Preset& p : QList<Preset>(state.presets()))
        state.duplicatePreset(p);
    ASSERT_EQ(state.presets().size(), 6);
    EXPECT_EQ(state.presets().at(3).name, QStringLiteral("Formatting 2"));
    EXPECT_EQ(state.presets().at(3).shortName, QStringLiteral("Formatting 2"));
    EXPECT_EQ(state.presets().at(4).shortName, QStringLiteral("ABCDEFGHIJK "));
    EXPECT_EQ(state.presets().at(5).shortName, QStringLiteral("Formatting 2"));
    EXPECT_TRUE(state.presets().at(4).isEnabled);
    EXPECT_FALSE(state.presets().at(4).isDefault);
    EXPECT_NE(state.presets().at(4).id, uuid(2));

    // A write with sync queues the user presets only: none here.
    state.setPresets(Preset::defaultPresets());
    sync.calls.clear();
    state.savePresets(true);
    clock.advanceSeconds(0.5);
    ASSERT_EQ(sync.calls.size(), 1u);
    EXPECT_TRUE(sync.calls[0].ids.isEmpty());
}

TEST_F(LibraryStoreTest, SelectionFollowsDeletionsAndSwitches)
{
    AppState state;
    state.setPresets({ userPreset(1, "A"), userPreset(2, "B"), userPreset(3, "C") });
    state.selectPreset(state.presets().at(1), false);

    state.deletePreset(state.presets().at(1));
    ASSERT_TRUE(state.selectedPreset());
    EXPECT_EQ(state.selectedPreset()->id, uuid(1));
    EXPECT_EQ(state.selectedPresetId(), json::uuidString(uuid(1)));

    clock.setNow(clock.now().addSecs(1)); // a moment after the presets were made
    state.setPresetEnabled(state.presets().at(1), false); // C off
    state.setPresetEnabled(state.presets().at(0), false); // A (selected) off, nothing else on
    EXPECT_FALSE(state.selectedPreset());
    EXPECT_EQ(state.selectedPresetId(), QString());
    EXPECT_EQ(state.presets().at(0).modifiedAt, clock.now());

    state.selectPreset(state.presets().at(0), false);
    state.setPresetEnabled(state.presets().at(1), true); // switching on never changes the selection
    EXPECT_EQ(state.selectedPreset()->id, uuid(1));

    state.deletePreset(state.presets().at(0));
    state.deletePreset(state.presets().at(0));
    EXPECT_TRUE(state.presets().isEmpty());
    EXPECT_FALSE(state.selectedPreset());
    EXPECT_EQ(defaults.string(QStringLiteral("selectedPresetId")), QString());
}

// ---- loading ----

TEST_F(LibraryStoreTest, StoredBuiltInsArePairedByIdentityNotByName)
{
    // Built-ins stored with English names (the language changed since), the
    // clean-up switched off and stored twice, an older prompt built-in, and
    // two user presets, one of them named like the old built-in.
    store(QStringLiteral("presets"), R"([
      {"id":"00000000-0000-0000-0000-000000000001","name":"Transcription","shortName":"Transcript","description":"d","systemPrompt":"","icon":"waveform","isDefault":true},
      {"id":"00000000-0000-0000-0000-000000000002","name":"Cleanup","shortName":"","description":"d","systemPrompt":"p","icon":"sparkles","isDefault":true,"isEnabled":true,"storeId":"default-cleanup"},
      {"id":"00000000-0000-0000-0000-000000000012","name":"Cleanup","shortName":"","description":"d","systemPrompt":"p","icon":"sparkles","isDefault":true,"isEnabled":false,"storeId":"default-cleanup"},
      {"id":"00000000-0000-0000-0000-000000000003","name":"Formatting","shortName":"","description":"d","systemPrompt":"old","icon":"x","isDefault":true,"storeId":"default-formatting"},
      {"id":"00000000-0000-0000-0000-000000000004","name":"Email","shortName":"","description":"d","systemPrompt":"p","icon":"envelope","isDefault":true,"storeId":"default-email","modifiedAt":700000000},
      {"id":"00000000-0000-0000-0000-000000000006","name":"AI Prompt","shortName":"","description":"d","systemPrompt":"p","icon":"x","isDefault":true,"storeId":"default-prompt"},
      {"id":"00000000-0000-0000-0000-000000000007","name":"Moje","shortName":"Moje","description":"","systemPrompt":"Piš hezky.","icon":"star","isDefault":false},
      {"id":"00000000-0000-0000-0000-000000000008","name":"Zadání pro AI","description":"","systemPrompt":"Moje zadání.","icon":"star","isDefault":false}
    ])");
    defaults.setValue(QStringLiteral("selectedPresetId"), json::uuidString(uuid(4)));
    test::LogCapture logs;
    auto state = started();

    const QList<Preset> builtIns = Preset::defaultPresets();
    const QList<Preset>& presets = state->presets();
    ASSERT_EQ(presets.size(), 7);
    const QList<QUuid> expectedIds = { uuid(1), uuid(12), uuid(3), uuid(4) };
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(presets[i].name, builtIns[i].name) << "texts of the current language";
        EXPECT_EQ(presets[i].systemPrompt, builtIns[i].systemPrompt);
        EXPECT_EQ(presets[i].icon, builtIns[i].icon);
        EXPECT_EQ(presets[i].storeId, builtIns[i].storeId);
        EXPECT_EQ(presets[i].modifiedAt, clock.now());
        if (i < 4) {
            EXPECT_EQ(presets[i].id, expectedIds[i]) << i;
        }
    }
    EXPECT_FALSE(presets[1].isEnabled) << "the later of two stored copies wins";
    EXPECT_TRUE(presets[4].isEnabled) << "a built-in that was not stored comes as the list gives it";
    EXPECT_EQ(presets[5].id, uuid(7));
    EXPECT_EQ(presets[6].name, QStringLiteral("Zadání pro AI")) << "a user's own preset is never removed";
    EXPECT_EQ(state->selectedPreset()->id, uuid(4));

    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Loaded 8 presets from storage")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Final presets: 7 (5 built-in, 2 user)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Email preset already exists, skipping migration")));
    EXPECT_FALSE(logs.contains(QStringLiteral("Removed AI Prompt preset")));

    clock.advanceSeconds(0.5);
    state->waitForLibraryWrites();
    EXPECT_EQ(storedArray(QStringLiteral("presets")).size(), 7);
    EXPECT_EQ(calls(QStringLiteral("Preset")).back().ids, (QList<QUuid> { uuid(7), uuid(8) }));
}

TEST_F(LibraryStoreTest, AnUnknownBuiltInIsDroppedNotTakenForTheTranscriptionPreset)
{
    // The transcription preset as stored, then a built-in this version does
    // not know (no store id, a name of no built-in), switched off and selected.
    store(QStringLiteral("presets"), R"([
      {"id":"00000000-0000-0000-0000-000000000001","name":"Přepis","shortName":"","description":"d","systemPrompt":"","icon":"waveform","isDefault":true,"isEnabled":true},
      {"id":"00000000-0000-0000-0000-000000000009","name":"Překlad do němčiny","shortName":"","description":"d","systemPrompt":"p","icon":"globe","isDefault":true,"isEnabled":false}
    ])");
    defaults.setValue(QStringLiteral("selectedPresetId"), json::uuidString(uuid(9)));
    test::LogCapture logs;
    auto state = started();

    ASSERT_EQ(state->presets().size(), 5);
    EXPECT_EQ(state->presets().at(0).id, uuid(1)) << "the transcription preset keeps its own id";
    EXPECT_TRUE(state->presets().at(0).isEnabled);
    for (const Preset& preset : state->presets())
        EXPECT_NE(preset.id, uuid(9));
    ASSERT_TRUE(state->selectedPreset());
    EXPECT_EQ(state->selectedPreset()->id, uuid(1));
    EXPECT_TRUE(state->selectedPreset()->isEnabled);
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Final presets: 5 (5 built-in, 0 user)")));
}

TEST_F(LibraryStoreTest, UnreadableListsAreKeptAndBadElementsSkipped)
{
    struct Case {
        const char* key;
        const char* json;
        int loaded;         // elements in memory after the start
        bool keptUnchanged; // the stored value is still there after the start-up writes
        bool copied;        // and a copy of it was put aside
    };
    for (const Case& c : std::vector<Case> {
             { "presets", "not json", 5, true, true },
             { "presets", R"({"id":"x"})", 5, true, true },
             { "presets", R"([{"name":"no id"}])", 5, true, true },
             { "presets", "[]", 5, false, false },
             { "presets", R"([{"id":"00000000-0000-0000-0000-000000000007","name":"Moje","description":"","systemPrompt":"p","icon":"star","isDefault":false},{"id":"bad"}])", 6, false, true },
             { "dictionary", "not json", 0, true, true },
             { "dictionary", "[]", 0, true, false },
             { "dictionary", R"([{"id":"00000000-0000-0000-0000-000000000001","correctWord":"Praha","wrongWord":"praha"},{"id":"00000000-0000-0000-0000-000000000002","word":"Brno","isEnabled":"yes"}])", 1, true, true },
             { "textExpansions", "{", 3, true, true },
             { "textExpansions", R"([{"id":"00000000-0000-0000-0000-000000000001","triggerPhrase":"podpis","expandedText":"S pozdravem"},{"id":"00000000-0000-0000-0000-000000000002","triggerPhrase":"x"}])", 4, false, true },
         }) {
        SCOPED_TRACE(std::string(c.key) + " " + c.json);
        clearDefaults();
        const QString key = QString::fromLatin1(c.key);
        store(key, c.json);
        test::LogCapture logs;
        auto state = started();
        const int loaded = key == QLatin1String("presets")      ? int(state->presets().size())
                           : key == QLatin1String("dictionary") ? int(state->dictionary().size())
                                                                : int(state->textExpansions().size());
        EXPECT_EQ(loaded, c.loaded);
        clock.advanceSeconds(1);
        state->waitForLibraryWrites();
        EXPECT_EQ(stored(key) == QString::fromUtf8(c.json), c.keptUnchanged);
        EXPECT_EQ(defaults.string(key + QStringLiteral(".unreadable")) == QString::fromUtf8(c.json), c.copied);
        EXPECT_EQ(logs.contains(QStringLiteral("Skipped invalid")) || logs.contains(QStringLiteral("cannot be read")), c.copied);
    }
}

TEST_F(LibraryStoreTest, LegacyExpansionsBecomeDefaultsAndMissingDefaultsAreAdded)
{
    struct Case {
        std::vector<const char*> texts; // stored expansions without a default key
        std::vector<const char*> keys;  // default keys of the loaded list, in order ("" for none)
        bool dated = false;             // stored with a modification date: made since dates were kept
    };
    for (const Case& c : std::vector<Case> {
             { { "{DATUM} a {Time}" }, { "date", "time", "datetime" } },
             { { "{čas}, {dátum}" }, { "datetime", "date", "time" } },
             { { "jen {dátum}" }, { "", "date", "time", "datetime" } },
             { { "Vloženo: {Schránka}" }, { "clipboard", "date", "time", "datetime" } },
             { { "v {čas}", "S pozdravem" }, { "time", "", "date", "datetime" } },
             // The user's own expansion with a date stays theirs.
             { { "Dnes je {datum}" }, { "", "date", "time", "datetime" }, true },
         }) {
        clearDefaults();
        QJsonArray array;
        int n = 0;
        for (const char* text : c.texts) {
            TextExpansion stored = expansion(++n, "spoušť", text);
            if (c.dated)
                stored.modifiedAt = clock.now().addDays(-1);
            array.append(stored.toJson());
        }
        defaults.setValue(QStringLiteral("textExpansions"), QString::fromUtf8(QJsonDocument(array).toJson()));
        test::LogCapture logs;
        auto state = started();
        std::vector<std::string> keys;
        for (const TextExpansion& e : state->textExpansions())
            keys.push_back(e.defaultKey.value_or(QString()).toStdString());
        EXPECT_EQ(keys, std::vector<std::string>(c.keys.begin(), c.keys.end())) << c.texts[0];
        // A migrated expansion keeps the user's texts and id.
        const TextExpansion& first = state->textExpansions().first();
        EXPECT_EQ(first.id, uuid(1));
        EXPECT_EQ(first.expandedText, QString::fromUtf8(c.texts[0]));
        EXPECT_EQ(first.isDefault, std::string(c.keys[0]) != "");
        EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Loaded %1 text expansions (migrated)").arg(c.keys.size())));
        EXPECT_EQ(logs.messages().filter(QStringLiteral("[AppState] Added missing default text expansion: ")).size(),
                  int(c.keys.size() - c.texts.size()));
    }

    clearDefaults();
    store(QStringLiteral("textExpansions"), "[]");
    test::LogCapture logs;
    auto state = started();
    ASSERT_EQ(state->textExpansions().size(), 3);
    EXPECT_EQ(state->textExpansions().at(2).triggerPhrase, QStringLiteral("datum a čas"));
    EXPECT_EQ(state->textExpansions().at(2).expandedText, QStringLiteral("{datum} {čas}"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Loaded default text expansions")));
}

// ---- the interface language ----

TEST_F(LibraryStoreTest, ALanguageChangeRewritesBuiltInTextsButNotTheUsers)
{
    store(QStringLiteral("textExpansions"), R"([{"id":"00000000-0000-0000-0000-000000000001","triggerPhrase":"kolik je","expandedText":"Je {čas}."}])");
    auto state = started();
    // The e-mail preset first among the built-ins keeps its own texts.
    QList<Preset> reordered = state->presets();
    reordered.move(3, 0);
    state->setPresets(reordered);
    state->selectPreset(reordered.at(0), false);
    const QUuid emailId = reordered.at(0).id;
    // The user renames the date expansion's trigger.
    TextExpansion date = *std::find_if(state->textExpansions().begin(), state->textExpansions().end(),
                                       [](const TextExpansion& e) { return e.defaultKey == QStringLiteral("date"); });
    date.triggerPhrase = QStringLiteral("datum prosím");
    state->updateTextExpansion(date);
    clock.advanceSeconds(1);

    test::LogCapture logs;
    texts.setCurrentLanguage(AppLanguage::english);
    QCoreApplication::processEvents();
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Refreshed default presets localization")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppState] Refreshed text expansions localization")));

    EXPECT_EQ(state->presets().at(0).id, emailId);
    EXPECT_EQ(state->presets().at(0).name, QStringLiteral("Email"));
    EXPECT_EQ(state->presets().at(0).icon, QStringLiteral("envelope"));
    EXPECT_EQ(state->selectedPreset()->name, QStringLiteral("Email"));
    EXPECT_EQ(state->presets().at(1).name, QStringLiteral("Transcription"));

    std::map<QString, TextExpansion> byKey;
    for (const TextExpansion& e : state->textExpansions())
        byKey[e.defaultKey.value_or(QString())] = e;
    EXPECT_EQ(byKey["time"].triggerPhrase, QStringLiteral("kolik je")) << "the migrated expansion keeps the user's texts";
    EXPECT_EQ(byKey["time"].expandedText, QStringLiteral("Je {čas}."));
    EXPECT_EQ(byKey["date"].triggerPhrase, QStringLiteral("datum prosím")) << "an edited text stays";
    EXPECT_EQ(byKey["date"].expandedText, QStringLiteral("{date}"));
    EXPECT_EQ(byKey["date"].note, QStringLiteral("Inserts today's date"));
    EXPECT_EQ(byKey["datetime"].triggerPhrase, QStringLiteral("date and time"));

    // Both lists are written, so a quit right after keeps the new names and ids.
    clock.advanceSeconds(0.5);
    state->waitForLibraryWrites();
    EXPECT_TRUE(stored(QStringLiteral("presets")).contains(QStringLiteral("\"Transcription\"")));
    EXPECT_TRUE(stored(QStringLiteral("textExpansions")).contains(QStringLiteral("date and time")));
    auto restarted = started();
    EXPECT_EQ(restarted->presets().at(3).id, emailId);
}

// ---- applying expansions ----

// Direction marks, overrides and zero width characters in an entry would be
// written into the user's text wherever it matches. Every way an entry comes
// in takes them out: the editor's add and update, a whole list (sync and
// backup import hand theirs over so) and the stored list at start-up. Only
// what belongs to an emoji of an expansion's text stays (a joiner, a flag's tags).
TEST_F(LibraryStoreTest, EntriesFromEverySourceLoseInvisibleCharacters)
{
    const char* word = "\u200FNo\u200D\u00ADvot\u202Ený\u2066\u200B\u2060\U000E0041";
    const char* trigger = "\uFEFFmůj\u200C po\u180Ed\u061Cpis\u200E\u034F\uFFF9";
    const char* text = "\u202BS pozdravem\u202C 👩\u200D💻\u200D, Jan\u200D Novák \u2067🧑🏽\u200D🚀 "
                       "Dvo\u2060řák\u2061\u206F\uFFFB "
                       "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F";
    const QString cleanText = QString::fromUtf8("S pozdravem 👩\u200D💻, Jan Novák 🧑🏽\u200D🚀 Dvořák "
                                                "🏴\U000E0067\U000E0062\U000E0065\U000E006E\U000E0067\U000E007F");
    const std::vector<std::pair<const char*, std::function<void(AppState&)>>> sources {
        { "editor add",
          [&](AppState& state) {
              state.addDictionaryEntry(entry(1, word));
              state.addTextExpansion(expansion(2, trigger, text));
          } },
        { "editor update",
          [&](AppState& state) {
              state.setDictionary({ entry(1, "Novák") });
              state.setTextExpansions({ expansion(2, "podpis", "X") });
              state.updateDictionaryEntry(entry(1, word));
              state.updateTextExpansion(expansion(2, trigger, text));
          } },
        { "whole list",
          [&](AppState& state) {
              state.setDictionary({ entry(1, word) });
              state.setTextExpansions({ expansion(2, trigger, text) });
          } },
        { "stored list", [&](AppState&) {} },
    };
    for (const auto& [name, add] : sources) {
        SCOPED_TRACE(name);
        clearDefaults();
        const bool fromStore = std::string(name) == "stored list";
        if (fromStore) {
            store(QStringLiteral("dictionary"), DictionaryEntry::encodeList({ entry(1, word) }).constData());
            store(QStringLiteral("textExpansions"), TextExpansion::encodeList({ expansion(2, trigger, text) }).constData());
        }
        test::LogCapture logs;
        auto state = started();
        if (!fromStore) {
            state->setDictionary({});
            state->setTextExpansions({});
        }
        add(*state);
        ASSERT_EQ(state->dictionary().size(), 1);
        EXPECT_EQ(state->dictionary().at(0).word, QString::fromUtf8("Novotný"));
        const auto found = std::find_if(state->textExpansions().begin(), state->textExpansions().end(),
                                        [](const TextExpansion& e) { return e.id == uuid(2); });
        ASSERT_NE(found, state->textExpansions().end());
        EXPECT_EQ(found->triggerPhrase, QString::fromUtf8("můj podpis"));
        EXPECT_EQ(found->expandedText, cleanText);
        // What reaches the user's text.
        EXPECT_EQ(state->applyDictionaryCorrections(QString::fromUtf8("Pan Nowotný přišel")),
                  QString::fromUtf8("Pan Novotný přišel"));
        EXPECT_EQ(state->applyTextExpansions(QString::fromUtf8("můj podpis")), cleanText);
        if (fromStore) {
            // Written back clean, and sent clean.
            clock.advanceSeconds(1);
            state->waitForLibraryWrites();
            EXPECT_FALSE(stored(QStringLiteral("dictionary")).contains(QChar(0x200F)));
            EXPECT_TRUE(
                logs.contains(QStringLiteral("[AppState] Removed invisible formatting characters from dictionary entries: 1")));
        }
    }
}

// A stored list written with an escaped half of a surrogate pair (by hand,
// or by another program) keeps its entries: the broken character is read as
// U+FFFD, the rest of the text as it is, and nothing turns into "?" on the way
// to the user's text.
TEST_F(LibraryStoreTest, AStoredListWithAnEscapedLoneSurrogateKeepsItsEntries)
{
    clearDefaults();
    store(QStringLiteral("dictionary"),
          R"([{"id":"00000000-0000-0000-0000-000000000001","word":"Pe\ud800tr"},)"
          R"({"id":"00000000-0000-0000-0000-000000000002","word":"Pa\udc00\ud800vel"},)"
          R"({"id":"00000000-0000-0000-0000-000000000003","word":"Jan \ud83d\ude00 \\ud800"}])");
    auto state = started();
    ASSERT_EQ(state->dictionary().size(), 3);
    EXPECT_EQ(state->dictionary().at(0).word, QStringLiteral("Pe\uFFFDtr"));
    EXPECT_EQ(state->dictionary().at(1).word, QStringLiteral("Pa\uFFFD\uFFFDvel"));
    EXPECT_EQ(state->dictionary().at(2).word, QString::fromUtf8("Jan 😀 \\ud800")) << "a pair and an escaped backslash stay";
    for (const DictionaryEntry& entry : state->dictionary())
        EXPECT_TRUE(QStringView(entry.word).isValidUtf16()) << entry.word.toStdString();
    EXPECT_FALSE(defaults.contains(QStringLiteral("dictionary.unreadable"))) << "nothing was skipped";
}

TEST_F(LibraryStoreTest, ExpansionsApplyLongestTriggerFirst)
{
    struct Case {
        ExpansionList expansions;
        const char* text;
        const char* expected;
    };
    for (const Case& c : std::vector<Case> {
             { {}, "beze změny", "beze změny" },
             { { { "podpis", "X" }, { "můj podpis", "Jan Novák" } }, "zde můj podpis.", "zde Jan Novák." },
             { { { "můj podpis", "Jan Novák" }, { "podpis", "X" } }, "zde můj podpis a podpis", "zde Jan Novák a X" },
             // Equal lengths keep the list order; a later expansion sees earlier results.
             { { { "aaa", "bbb" }, { "bbb", "ccc" } }, "aaa", "ccc" },
             { { { "bbb", "ccc" }, { "aaa", "bbb" } }, "aaa", "bbb" },
             { { { "dnes", "{date}" } }, "dnes", "01.03.2025" },
         }) {
        EXPECT_EQ(expanded(c.expansions, QString::fromUtf8(c.text)), QString::fromUtf8(c.expected)) << c.text;
    }
}

// A trigger said exactly gets its own text, not that of a similar trigger
// one edit away, whichever of the two is longer or listed first. Where no
// trigger is said exactly, the closest one gets the place, and between
// equally close ones the longest, then the first listed.
TEST_F(LibraryStoreTest, ATriggerSaidExactlyGetsItsOwnText)
{
    const std::pair<const char*, const char*> similar[] = {
        { "podpis", "podpisy" }, { "email", "emaily" }, { "telefon", "telefony" },        { "smajlik1", "smajlik10" },
        { "adresa", "adresy" },  { "firma", "firmy" },  { "moje adresa", "moje adresy" },
    };
    for (const auto& [one, other] : similar) {
        for (const bool oneFirst : { true, false }) {
            const std::pair<const char*, const char*> first { one, "první text" };
            const std::pair<const char*, const char*> second { other, "druhý text" };
            const ExpansionList list = oneFirst ? ExpansionList { first, second } : ExpansionList { second, first };
            const std::string listed = std::string(one) + (oneFirst ? " listed first" : " listed second");
            EXPECT_EQ(expanded(list, QString::fromUtf8(one)), QStringLiteral("první text")) << listed;
            EXPECT_EQ(expanded(list, QString::fromUtf8(other)), QStringLiteral("druhý text")) << listed;
            EXPECT_EQ(expanded(list, QStringLiteral("Pošli %1. A pak %2!").arg(QString::fromUtf8(one), QString::fromUtf8(other))),
                      QStringLiteral("Pošli první text. A pak druhý text!"))
                << listed;
        }
    }

    struct Case {
        ExpansionList expansions;
        const char* text;
        const char* expected;
    };
    for (const Case& c : std::vector<Case> {
             // Near matches still find a trigger: the closest one.
             { { { "podpis", "P" }, { "podpisy", "PP" } }, "podpiz", "P" },
             { { { "podpisy", "PP" }, { "podpis", "P" } }, "podpiz", "P" },
             { { { "podpis", "P" }, { "podpisy", "PP" } }, "podpisi", "P" },
             { { { "podpisy", "PP" }, { "podpis", "P" } }, "podpisi", "P" },
             { { { "podpis", "P" }, { "podpisy", "PP" } }, "podpissy", "PP" },
             // Nor does a trigger take one that differs from it only in diacritics.
             { { { "kure", "K" }, { "kuře", "KŘ" } }, "kuře", "KŘ" },
             { { { "kuře", "KŘ" }, { "kure", "K" } }, "kure", "K" },
             // Equally close: the longer trigger, then the one listed first.
             { { { "adresa", "A" }, { "moje adresa", "MA" } }, "moje adresu", "MA" },
             { { { "adresa", "A" }, { "adresy", "AY" } }, "adresu", "A" },
             { { { "adresy", "AY" }, { "adresa", "A" } }, "adresu", "AY" },
         }) {
        EXPECT_EQ(expanded(c.expansions, QString::fromUtf8(c.text)), QString::fromUtf8(c.expected))
            << c.text << " with " << c.expansions.front().first << " listed first";
    }
}

// The step searches one text for every trigger and carries what it knows
// about the text over each replacement; it must give exactly what replacing
// trigger after trigger gives when each search starts from nothing (a search
// of another text in between makes the matcher forget the one before).
TEST_F(LibraryStoreTest, ExpansionsOverOneTextMatchTriggerByTriggerReplacement)
{
    const QStringList vocabulary = QString::fromUtf8(
        "pošli to na emailovou adresu podpis kočka dvoře Kostelecký Kostelezky žlutý zluty nová kolega "
        "schůzka zítra ráno a i v ve se že Novák ně ko va lí velký večer projekt rozpočet termín "
        "úkol klient tým připravím domluvíme")
        .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    const QStringList separators = { QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(" "), QStringLiteral(", "),
                                     QStringLiteral(". "), QStringLiteral("\n"), QStringLiteral("  ") };
    const QStringList replacements = { QStringLiteral("S pozdravem\nJan Novák"), QStringLiteral("porada,"), QString(),
                                       QStringLiteral("zítra ráno"), QStringLiteral("kočka"), QStringLiteral("X") };
    const QString misheard = QString::fromUtf8("xeaočzy");
    const auto plain = [](const std::vector<const TextExpansion*>& ordered, QString text) {
        QList<QString> triggers;
        for (const TextExpansion* e : ordered)
            triggers.append(e->triggerPhrase);
        const FuzzyMatcher::PhraseSet rivals(triggers);
        for (const TextExpansion* e : ordered) {
            FuzzyMatcher::findMatches(QStringLiteral("jiný"), QStringLiteral("jiný text"));
            text = FuzzyMatcher::replace(e->triggerPhrase, e->expandedText, text, &rivals);
        }
        return text;
    };
    qsizetype changed = 0;
    for (const quint32 seed : { 11u, 12u, 13u }) {
        QRandomGenerator random(seed);
        QStringList words;
        QString text;
        for (int i = 0; i < 500; ++i) {
            words.append(vocabulary.at(int(random.bounded(vocabulary.size()))));
            text += words.back() + separators.at(int(random.bounded(separators.size())));
        }
        QList<TextExpansion> list;
        for (int i = 0; i < 120; ++i) {
            // Windows of the text, one to three words, as said or misheard
            // (a letter changed, a diacritic lost), and made-up words that
            // are nowhere near it; replacements that bring other triggers' words.
            const int first = int(random.bounded(words.size() - 3));
            QString trigger = words.mid(first, 1 + int(random.bounded(3))).join(QLatin1Char(' '));
            switch (random.bounded(4)) {
            case 0:
                trigger[int(random.bounded(trigger.size()))] = misheard.at(int(random.bounded(misheard.size())));
                break;
            case 1:
                trigger = trigger.normalized(QString::NormalizationForm_D).remove(QRegularExpression(QStringLiteral("\\p{Mn}")));
                break;
            case 2:
                trigger = vocabulary.at(int(random.bounded(vocabulary.size()))) + QStringLiteral("xo") + trigger.left(2);
                break;
            default:
                break;
            }
            list.append(expansion(i + 1, "", ""));
            list.back().triggerPhrase = trigger;
            list.back().expandedText = replacements.at(int(random.bounded(replacements.size())));
        }
        AppState state;
        state.setTextExpansions(list);
        // The step's order: longest trigger first, equally long ones as listed.
        std::vector<const TextExpansion*> ordered;
        for (const TextExpansion& e : list)
            ordered.push_back(&e);
        std::stable_sort(ordered.begin(), ordered.end(), [](const TextExpansion* a, const TextExpansion* b) {
            return a->triggerPhrase.size() > b->triggerPhrase.size();
        });
        const QString expected = plain(ordered, text);
        EXPECT_EQ(state.applyTextExpansions(text), expected) << seed;
        changed += expected != text;
    }
    EXPECT_EQ(changed, 3); // every text has triggers that fire
}

TEST_F(LibraryStoreTest, ClipboardExpansionsWaitWhileAPresetRewrites)
{
    clipboard.setText(QStringLiteral("heslo123"));
    AppState state;
    TextExpansion disabled = expansion(3, "vypnuto", "nikdy");
    disabled.isEnabled = false;
    state.setTextExpansions({ expansion(1, "vlož schránku", "{Clipboard}"), expansion(2, "podpis", "S pozdravem"), disabled });

    test::LogCapture logs;
    Preset plain = userPreset(5, "Přepis");
    plain.systemPrompt.clear();
    state.selectPreset(plain, false);
    EXPECT_EQ(state.applyTextExpansions(QStringLiteral("vlož schránku a podpis vypnuto")),
              QStringLiteral("heslo123 a S pozdravem vypnuto"));
    EXPECT_EQ(logs.messages(), (QStringList { QStringLiteral("[AppState] ✅ Expansion triggered: 'vlož schránku' → 8 characters"),
                                              QStringLiteral("[AppState] ✅ Expansion triggered: 'podpis' → 11 characters") }));
    EXPECT_FALSE(logs.lines().join(QString()).contains(QStringLiteral("heslo123"))) << "the clipboard never reaches the log";

    logs.clear();
    state.selectPreset(userPreset(6, "Vyčištění"), false);
    EXPECT_EQ(state.applyTextExpansions(QStringLiteral("vlož schránku a podpis")), QStringLiteral("vlož schránku a S pozdravem"));
    EXPECT_EQ(logs.messages(), (QStringList { QStringLiteral("[AppState] Skipping clipboard expansion 'vlož schránku' (preset is active)"),
                                              QStringLiteral("[AppState] ✅ Expansion triggered: 'podpis' → 11 characters") }));

    // Filled even when the trigger is absent; nothing is logged then.
    logs.clear();
    state.selectPreset(plain, false);
    clipboard.textReads = 0;
    EXPECT_EQ(state.applyTextExpansions(QStringLiteral("nic")), QStringLiteral("nic"));
    EXPECT_EQ(clipboard.textReads, 1);
    EXPECT_TRUE(logs.messages().isEmpty());
}

TEST_F(LibraryStoreTest, TheExpansionLogShowsLengthsAtTheSixtyCharacterMark)
{
    // The filled text is never logged, whatever its length; its length is.
    AppState state;
    const QString sixty(60, QLatin1Char('x'));
    state.setTextExpansions({ expansion(1, "šedesát", sixty.toUtf8().constData()), expansion(2, "jednašedesát", (sixty + QLatin1Char('y')).toUtf8().constData()) });
    test::LogCapture logs;
    state.applyTextExpansions(QStringLiteral("šedesát a jednašedesát"));
    EXPECT_TRUE(logs.contains(QStringLiteral("'jednašedesát' → 61 characters")));
    EXPECT_TRUE(logs.contains(QStringLiteral("'šedesát' → 60 characters")));
    EXPECT_FALSE(logs.contains(sixty));
}

} // namespace
