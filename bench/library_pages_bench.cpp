// The dictionary page with a large dictionary: opening it (building, laying
// out and drawing what is in sight) and one search keystroke. Goal with 5,000
// entries: 16 ms per keystroke.
#include "ui/library/LibraryPages.h"

#include "base/Log.h"

#include "support/Wait.h"
#include "ui/settings/SettingsTestEnvironment.h"

#include "OffscreenMain.h"

#include <benchmark/benchmark.h>

#include <QApplication>

using namespace parlen;

namespace {

struct Setup {
    test::SettingsTestEnvironment environment;
    explicit Setup(int count)
    {
        const QStringList stems = { QStringLiteral("Novotný"), QStringLiteral("Kubernetes"), QStringLiteral("Brno"),
                                    QStringLiteral("Přemysl"), QStringLiteral("účetnictví") };
        QList<DictionaryEntry> entries;
        for (int i = 0; i < count; ++i)
            entries.append(DictionaryEntry(QUuid::createUuid(), stems[i % stems.size()] + QString::number(i), true,
                                           i % 3 ? QString() : QStringLiteral("poznámka %1").arg(i)));
        environment.store.setDictionary(entries);
    }
};

void BM_OpenDictionaryPage(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    for (auto _ : state) {
        DictionarySettingsTab page;
        page.resize(730, 700);
        const QPixmap shown = page.grab();
        benchmark::DoNotOptimize(shown.cacheKey());
    }
}

void BM_DictionarySearchKeystroke(benchmark::State& state)
{
    Setup setup(int(state.range(0)));
    DictionarySettingsTab page;
    page.resize(730, 700);
    const QStringList queries = { QStringLiteral("n"), QStringLiteral("no"), QStringLiteral("nov"),
                                  QStringLiteral("novo"), QStringLiteral("novot") };
    int next = 0;
    for (auto _ : state) {
        page.setSearchText(queries[next++ % queries.size()]);
        const QPixmap shown = page.grab();
        benchmark::DoNotOptimize(shown.cacheKey());
    }
}

} // namespace

BENCHMARK(BM_OpenDictionaryPage)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DictionarySearchKeystroke)->Arg(5000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    return parlen::bench::runOffscreen(argc, argv);
}
