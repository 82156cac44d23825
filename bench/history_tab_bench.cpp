// The history page with a large history: opening it (building the page,
// laying it out and drawing what is in sight) and one search keystroke
// (filtering and showing the new list). Goals with 10,000 records: the page
// opens in 150 ms, a keystroke filters in 16 ms.
#include "ui/history/HistoryAndStatisticsTab.h"

#include "base/Log.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "OffscreenMain.h"

#include <benchmark/benchmark.h>

#include <QApplication>

using namespace parlen;

namespace {

QList<DictationRecord> makeHistory(int count)
{
    const QStringList originals = {
        QStringLiteral("dobrý den posílám vám podklady k zítřejší schůzce prosím o kontrolu rozpočtu"),
        QStringLiteral("ahoj petře dneska to nestihnu přijdu zítra ráno"),
        QStringLiteral("nezapomeň koupit mléko chleba a máslo"),
        QStringLiteral("faktura za leden je v příloze splatnost čtrnáct dní"),
    };
    QList<DictationRecord> records;
    records.reserve(count);
    const QDateTime now = QDateTime::currentDateTime();
    for (int i = 0; i < count; ++i) {
        const QString original = originals[i % originals.size()] + QStringLiteral(" číslo %1").arg(i);
        records.append(DictationRecord(QUuid::createUuid(), now.addSecs(-i * 600), original,
                                       original.left(1).toUpper() + original.mid(1) + QLatin1Char('.'),
                                       QStringLiteral("Formátování"), 12.5 + i % 9, i % 3 == 0, std::nullopt,
                                       QStringLiteral("soniox-stt-rt")));
    }
    return records;
}

struct Setup {
    test::SettingsTestEnvironment environment;
    explicit Setup(int records) { environment.store.setHistory(makeHistory(records)); }
};

void BM_OpenHistoryTab(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    for (auto _ : state) {
        HistoryAndStatisticsTab tab;
        tab.resize(730, 700);
        const QPixmap shown = tab.grab();
        benchmark::DoNotOptimize(shown.cacheKey());
    }
}

void BM_SearchKeystroke(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    HistoryAndStatisticsTab tab;
    tab.resize(730, 700);
    const QStringList queries = { QStringLiteral("s"), QStringLiteral("sc"), QStringLiteral("sch"),
                                  QStringLiteral("schů"), QStringLiteral("schůz") };
    int next = 0;
    for (auto _ : state) {
        tab.setSearchText(queries[next++ % queries.size()]);
        QApplication::processEvents();
    }
}

} // namespace

BENCHMARK(BM_OpenHistoryTab)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchKeystroke)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
