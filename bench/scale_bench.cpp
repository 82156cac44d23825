// The interface thread with a large store. Each figure is the time the
// interface thread spends (its own CPU time), and each goal is one frame,
// 16 ms: reading the history at start-up, saving after one dictation (the
// history at its cap of 10,000 records, and 50,000 records in memory after an
// import beyond the cap), and one edit of a dictionary of 100,000 entries
// with the write of the list and of the settings file, also with the
// dictionary page open.
#include <QWidget>

#include "base/Log.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "core/history/EncryptedStorage.h"
#include "platform/SettingsStore.h"
#include "ui/library/LibraryPages.h"

#include "OffscreenMain.h"
#include "QuietServices.h"
#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>

#include <functional>

using namespace parlen;
using parlen::bench::threadSeconds;

namespace {

QList<DictationRecord> makeHistory(int count)
{
    const QString original = QStringLiteral(
        "Dobrý den, posílám vám podklady k zítřejší schůzce. Prosím o kontrolu rozpočtu a harmonogramu, "
        "případné připomínky mi pošlete do pátku. Děkuji a přeji hezký den.");
    QList<DictationRecord> records;
    records.reserve(count);
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < count; ++i)
        records.append(DictationRecord(QUuid::createUuid(), now.addSecs(-i * 60), original, original,
                                       QStringLiteral("Formátování"), 12.5, false, std::nullopt,
                                       QStringLiteral("soniox-stt-rt")));
    return records;
}

void BM_StartUpWithHistory(benchmark::State& state)
{
    bench::QuietServices quiet;
    test::SettingsTestEnvironment environment;
    if (environment.storage.saveHistory(makeHistory(int(state.range(0)))))
        state.SkipWithError("save failed");
    for (auto _ : state) {
        AppState fresh;
        ScopedInstall<AppState> installFresh { fresh };
        // The wait sleeps in the event loop until the history is in: only the
        // interface thread's own work is counted, not a polling loop's.
        QEventLoop loaded;
        QObject::connect(&fresh, &AppState::historyChanged, &loaded, [&] {
            if (fresh.isHistoryLoaded())
                loaded.quit();
        });
        const double start = threadSeconds();
        fresh.start();
        if (!fresh.isHistoryLoaded())
            loaded.exec();
        state.SetIterationTime(threadSeconds() - start);
        if (fresh.history().size() != state.range(0))
            state.SkipWithError("load failed");
    }
}

void BM_SaveAfterOneDictation(benchmark::State& state)
{
    bench::QuietServices quiet;
    test::SettingsTestEnvironment environment;
    AppState& store = environment.store;
    VirtualClock clock(QDateTime::currentDateTime());
    ScopedInstall<Clock> installClock { clock };
    store.setHistory(makeHistory(int(state.range(0))));
    store.saveHistory(false);
    store.flushPendingWrites();
    (void)store.statistics();
    for (auto _ : state) {
        const double start = threadSeconds();
        store.addRecord(DictationRecord(QUuid::createUuid(), clock.now(), QStringLiteral("Ahoj, jak se máš?"),
                                        QStringLiteral("Ahoj, jak se máš?"), QStringLiteral("Přepis"), 2.0));
        // The debounced write falls due.
        clock.advance(DebouncedSave::delay);
        state.SetIterationTime(threadSeconds() - start);
        // Dictations are seconds apart: the write has ended before the next one (not counted).
        store.flushPendingWrites();
    }
}

// A store holding `count` dictionary entries, stored in a real settings
// file as in the program, and a virtual clock.
struct DictionaryBench {
    bench::QuietServices quiet;
    test::SettingsTestEnvironment environment;
    QTemporaryDir settingsDir;
    SettingsFileDefaults settings { settingsDir.filePath(QStringLiteral("Parlen.conf")) };
    ScopedInstall<SettingsStore> installSettings { settings };
    VirtualClock clock { QDateTime::currentDateTime() };
    ScopedInstall<Clock> installClock { clock };
    AppState& store = environment.store;

    // `note(i)` is the note of the i-th entry.
    DictionaryBench(qsizetype count, const std::function<QString(int)>& note)
    {
        QList<DictionaryEntry> entries;
        entries.reserve(count);
        // Dates in UTC, as the entries are once read back from the settings.
        const QDateTime modified = QDateTime::currentDateTimeUtc();
        for (int i = 0; i < count; ++i)
            entries.append(DictionaryEntry(QUuid::createUuid(), QStringLiteral("slovo%1").arg(i), true, note(i), modified));
        store.setDictionary(std::move(entries));
        store.saveDictionary(false);
        store.flushPendingWrites();
    }
};

// The interface thread's share of one edit: the edit, the debounced write
// when it falls due (with the sync queueing), and whatever the event loop
// runs right after it.
void BM_DictionaryEdit(benchmark::State& state)
{
    DictionaryBench bench(state.range(0), [](int) { return QString(); });
    AppState& store = bench.store;
    VirtualClock& clock = bench.clock;
    int next = 0;
    for (auto _ : state) {
        DictionaryEntry entry = store.dictionary().at(next++ % store.dictionary().size());
        entry.word += QLatin1Char('x');
        const double start = threadSeconds();
        store.updateDictionaryEntry(entry);
        // The debounced write falls due.
        clock.advance(DebouncedSave::delay);
        // What the event loop runs next.
        QCoreApplication::sendPostedEvents();
        state.SetIterationTime(threadSeconds() - start);
        // Edits are seconds apart: the file has been written before the next one (not counted).
        store.flushPendingWrites();
    }
}

// The same edits with the dictionary page shown: the interface thread's share
// now includes the page following the change (its list, the layout of the
// rows and the repaint). A page is shown afresh for every few edits, since the
// first edits after showing it are the ones that have cost most. The edits go
// round: a change, an addition, a deletion, and the whole list replaced (as a
// sync merge does) with one entry changed.
void BM_DictionaryEditWithPageShown(benchmark::State& state)
{
    DictionaryBench bench(state.range(0),
                          [](int i) { return i % 3 == 0 ? QStringLiteral("poznámka %1").arg(i) : QString(); });
    AppState& store = bench.store;
    VirtualClock& clock = bench.clock;
    std::unique_ptr<DictionarySettingsTab> page;
    int edit = 0;
    double slowest = 0;
    for (auto _ : state) {
        if (edit % 4 == 0) {
            // Not counted: showing the page.
            page.reset();
            page = std::make_unique<DictionarySettingsTab>();
            page->resize(730, 620);
            page->show();
            QCoreApplication::processEvents();
        }
        const int at = (edit * 7919) % int(store.dictionary().size());
        DictionaryEntry entry = store.dictionary().at(at);
        entry.word += QLatin1Char('x');
        // The merge makes its new list before it hands it over (not counted).
        QList<DictionaryEntry> merged;
        if (edit % 4 == 3) {
            merged = store.dictionary();
            merged[at] = entry;
        }
        const double start = threadSeconds();
        switch ((edit++ % 4)) {
        case 0:
            store.updateDictionaryEntry(entry);
            break;
        case 1:
            store.addDictionaryEntry(DictionaryEntry(QUuid::createUuid(), QStringLiteral("nové%1").arg(edit), true));
            break;
        case 2:
            store.deleteDictionaryEntry(entry);
            break;
        default:
            store.setDictionary(std::move(merged));
            break;
        }
        clock.advance(DebouncedSave::delay);
        // What the event loop runs next: the page's layout and repaint.
        QCoreApplication::processEvents();
        const double spent = threadSeconds() - start;
        slowest = std::max(slowest, spent);
        state.SetIterationTime(spent);
        store.flushPendingWrites();
    }
    state.counters["slowest_ms"] = slowest * 1000;
}

} // namespace

BENCHMARK(BM_StartUpWithHistory)->Arg(10000)->Arg(50000)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveAfterOneDictation)->Arg(10000)->Arg(50000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEdit)->Arg(100000)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionaryEditWithPageShown)->Arg(100000)->UseManualTime()->Iterations(16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
