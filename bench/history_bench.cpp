// Saving and loading the encrypted history: the whole list is encoded, sealed
// and written on every save, and read, opened and decoded on every load.
// Goal: under 200 ms for 100,000 records on one core.
#include "core/history/EncryptedStorage.h"
#include "core/history/HistoryJson.h"
#include "base/Log.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QTemporaryDir>

#include <memory>

using namespace parlen;

namespace {

// Records of typical size: a dictation of a few sentences, its rewrite, a preset and a model.
QList<DictationRecord> makeHistory(int count)
{
    const QString original = QStringLiteral(
        "Dobrý den, posílám vám podklady k zítřejší schůzce. Prosím o kontrolu rozpočtu a harmonogramu, "
        "případné připomínky mi pošlete do pátku. Děkuji a přeji hezký den.");
    const QString processed = QStringLiteral(
        "Dobrý den,\n\nposílám vám podklady k zítřejší schůzce. Prosím o kontrolu rozpočtu a harmonogramu; "
        "případné připomínky mi pošlete do pátku.\n\nDěkuji a přeji hezký den.");
    QList<DictationRecord> records;
    records.reserve(count);
    const QDateTime start(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < count; ++i) {
        DictationRecord r;
        r.date = start.addSecs(-i * 60);
        r.originalText = original;
        r.processedText = processed;
        r.presetName = QStringLiteral("Formátování");
        r.durationSeconds = 14.2 + i % 7;
        r.wordCount = 27;
        r.characterCount = original.size();
        r.isOffline = i % 3 == 0;
        if (i % 2 == 0)
            r.audioFileName = QStringLiteral("dictation_%1.m4a").arg(i);
        r.transcriptionModel = QStringLiteral("soniox-stt-rt");
        r.modifiedAt = r.date;
        records.append(std::move(r));
    }
    return records;
}

struct Setup {
    QTemporaryDir dir;
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> install { keyring };
    EncryptedStorage storage { dir.path() };
};

void BM_SaveHistory(benchmark::State& state)
{
    Setup setup;
    const QList<DictationRecord> records = makeHistory(int(state.range(0)));
    for (auto _ : state) {
        if (setup.storage.saveHistory(records))
            state.SkipWithError("save failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.counters["file_MB"] = double(QFileInfo(setup.storage.historyFileURL()).size()) / 1e6;
}

void BM_LoadHistory(benchmark::State& state)
{
    Setup setup;
    if (setup.storage.saveHistory(makeHistory(int(state.range(0)))))
        state.SkipWithError("save failed");
    for (auto _ : state) {
        auto result = std::make_unique<HistoryLoadResult>(setup.storage.loadHistory());
        if (result->error || result->records.size() != state.range(0))
            state.SkipWithError("load failed");
        benchmark::DoNotOptimize(result);
        // Freeing the records is not part of loading them.
        state.PauseTiming();
        result.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The parts of a save and a load without the file: JSON and sealing.
void BM_EncodeAndSeal(benchmark::State& state)
{
    const QList<DictationRecord> records = makeHistory(int(state.range(0)));
    const QByteArray key = QByteArray(32, 'k');
    for (auto _ : state) {
        QByteArray box = history_json::encode(records, crypto::aesGcmNonceSize, crypto::aesGcmTagSize);
        crypto::sealAesGcmInPlace(key, box);
        benchmark::DoNotOptimize(box);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_OpenAndDecode(benchmark::State& state)
{
    const QByteArray key = QByteArray(32, 'k');
    const QByteArray box = *crypto::sealAesGcm(key, history_json::encode(makeHistory(int(state.range(0))))).box;
    for (auto _ : state) {
        QByteArray buffer = box;
        buffer.detach();
        qsizetype size = 0;
        crypto::openAesGcmInPlace(key, buffer, &size);
        auto decoded = std::make_unique<std::optional<history_json::Decoded>>(
            history_json::decode(QByteArrayView(buffer).sliced(crypto::aesGcmNonceSize, size), QStringLiteral("[Bench]")));
        benchmark::DoNotOptimize(decoded);
        state.PauseTiming();
        decoded.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_EncodeAndSeal)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenAndDecode)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveHistory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHistory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
