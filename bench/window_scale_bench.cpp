// The windows with a large store, driven as the user drives them. Each figure
// is the interface thread's own CPU time from the user's action until the
// event loop has run what follows it (the page's layout and repaint), and each
// goal is one frame, 16 ms:
// - the first search keystroke on the history page with 50,000 records, and
//   the keystrokes after it;
// - switching the settings window to the dictionary page with 100,000 entries;
// - a dictation's save (its record added to the store as the dictation does,
//   and the debounced write falling due) while the history page is shown with
//   50,000 records.
// `slowest_ms` is the slowest single iteration, `first_ms` the first one.
#include "app/SettingsPageRegistrations.h"
#include "ui/history/HistoryAndStatisticsTab.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsView.h"

#include "base/Log.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "OffscreenMain.h"
#include "QuietServices.h"
#include "ThreadTime.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QKeyEvent>

#include <memory>

using namespace parlen;
using parlen::bench::threadSeconds;

namespace {

QList<DictationRecord> makeHistory(int count, const QDateTime& now)
{
    const QStringList originals = {
        QStringLiteral("dobrý den posílám vám podklady k zítřejší schůzce prosím o kontrolu rozpočtu a harmonogramu"),
        QStringLiteral("ahoj petře dneska to nestihnu přijdu zítra ráno a probereme to u kávy"),
        QStringLiteral("nezapomeň koupit mléko chleba a máslo a cestou vyzvedni balík na poště"),
        QStringLiteral("faktura za leden je v příloze splatnost čtrnáct dní děkuji za rychlé vyřízení"),
    };
    QList<DictationRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        const QString original = originals[i % originals.size()] + QStringLiteral(" číslo %1").arg(i);
        records.append(DictationRecord(QUuid::createUuid(), now.addSecs(-qint64(i) * 600), original,
                                       original.left(1).toUpper() + original.mid(1) + QLatin1Char('.'),
                                       QStringLiteral("Formátování"), 12.5 + i % 9, i % 3 == 0, std::nullopt,
                                       QStringLiteral("soniox-stt-rt")));
    }
    return records;
}

struct Environment {
    bench::QuietServices quiet;
    test::SettingsTestEnvironment environment;
    VirtualClock clock { QDateTime::currentDateTime() };
    ScopedInstall<Clock> installClock { clock };
    AppState& store = environment.store;
};

// The history page shown at the settings window's size, laid out and drawn.
std::unique_ptr<HistoryAndStatisticsTab> showHistoryPage()
{
    auto page = std::make_unique<HistoryAndStatisticsTab>();
    page->resize(730, 620);
    page->show();
    QApplication::processEvents();
    return page;
}

// Everything the event loop has to do now.
void settle()
{
    QApplication::processEvents();
}

// One key pressed and released in the search field, and what the event loop runs after it.
void press(QLineEdit* field, int key, const QString& text = QString())
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(field, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(field, &up);
    QApplication::processEvents();
}

void press(QLineEdit* field, QChar letter)
{
    press(field, letter.toUpper().unicode(), QString(letter));
}

void BM_HistoryFirstSearchKeystroke(benchmark::State& state)
{
    Environment bench;
    bench.store.setHistory(makeHistory(int(state.range(0)), bench.clock.now()));
    double slowest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // Not counted: a page opened afresh, as the settings window makes it
        // each time, and the work it starts as it opens.
        auto page = showHistoryPage();
        test::waitUntil([&] { return page->isSearchPrepared(); });
        state.ResumeTiming();
        const double start = threadSeconds();
        press(page->searchField(), QLatin1Char('s'));
        const double spent = threadSeconds() - start;
        slowest = std::max(slowest, spent);
        state.SetIterationTime(spent);
        if (page->searchText() != QStringLiteral("s"))
            state.SkipWithError("the keystroke did not reach the field");
    }
    state.counters["slowest_ms"] = slowest * 1000;
}

void BM_HistoryLaterSearchKeystrokes(benchmark::State& state)
{
    Environment bench;
    bench.store.setHistory(makeHistory(int(state.range(0)), bench.clock.now()));
    auto page = showHistoryPage();
    press(page->searchField(), QLatin1Char('s'));
    settle();
    // A word typed, then taken back: lists narrow and widen again.
    const QString word = QStringLiteral("chůzce");
    int next = 0;
    double slowest = 0;
    for (auto _ : state) {
        const int step = next++ % (2 * int(word.size()));
        const double start = threadSeconds();
        if (step < word.size())
            press(page->searchField(), word.at(step));
        else
            press(page->searchField(), Qt::Key_Backspace);
        const double spent = threadSeconds() - start;
        slowest = std::max(slowest, spent);
        state.SetIterationTime(spent);
    }
    state.counters["slowest_ms"] = slowest * 1000;
}

void BM_SwitchToDictionaryPage(benchmark::State& state)
{
    Environment bench;
    ScopedSettingsPages pages;
    registerSettingsPages();
    QList<DictionaryEntry> entries;
    entries.reserve(state.range(0));
    const QStringList stems = { QStringLiteral("Novotný"), QStringLiteral("Kubernetes"), QStringLiteral("Brno"),
                                QStringLiteral("Přemysl"), QStringLiteral("účetnictví") };
    const QDateTime modified = QDateTime::currentDateTimeUtc();
    for (int i = 0; i < state.range(0); ++i)
        entries.append(DictionaryEntry(QUuid::createUuid(), stems[i % stems.size()] + QString::number(i), true,
                                       i % 3 ? QString() : QStringLiteral("poznámka %1").arg(i), modified));
    bench.store.setDictionary(std::move(entries));
    SettingsView window;
    window.resize(950, 620);
    window.selectTab(SettingsTab::general);
    window.show();
    settle();
    double slowest = 0;
    for (auto _ : state) {
        const double start = threadSeconds();
        window.selectTab(SettingsTab::dictionary);
        settle();
        const double spent = threadSeconds() - start;
        slowest = std::max(slowest, spent);
        state.SetIterationTime(spent);
        // Not counted: back to the general page, the dictionary page put away.
        window.selectTab(SettingsTab::general);
        settle();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    state.counters["slowest_ms"] = slowest * 1000;
}

void BM_SaveWithHistoryPageShown(benchmark::State& state)
{
    Environment bench;
    AppState& store = bench.store;
    store.setHistory(makeHistory(int(state.range(0)), bench.clock.now()));
    store.saveHistory(false);
    store.flushPendingWrites();
    auto page = showHistoryPage();
    settle();
    // The page has been open a moment: its search index is ready.
    test::waitUntil([&] { return page->isSearchPrepared(); });
    double slowest = 0;
    double first = -1;
    int dictation = 0;
    for (auto _ : state) {
        bench.clock.advance(std::chrono::seconds(20));
        // The dictation has made its record (not counted).
        const QString text = QStringLiteral("Ahoj, posílám podklady číslo %1.").arg(++dictation);
        const DictationRecord record(QUuid::createUuid(), bench.clock.now(), text, text, QStringLiteral("Přepis"), 3.0);
        const double start = threadSeconds();
        store.addRecord(record);
        // What the event loop runs next: the page's layout and repaint.
        settle();
        // The debounced write falls due.
        bench.clock.advance(DebouncedSave::delay);
        settle();
        const double spent = threadSeconds() - start;
        slowest = std::max(slowest, spent);
        if (first < 0)
            first = spent;
        state.SetIterationTime(spent);
        // Dictations are seconds apart: the write has ended before the next one (not counted).
        store.flushPendingWrites();
    }
    state.counters["slowest_ms"] = slowest * 1000;
    state.counters["first_ms"] = first * 1000;
}

} // namespace

BENCHMARK(BM_HistoryFirstSearchKeystroke)->Arg(50000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryLaterSearchKeystrokes)->Arg(50000)->UseManualTime()->Iterations(24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SwitchToDictionaryPage)->Arg(100000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveWithHistoryPageShown)->Arg(50000)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
