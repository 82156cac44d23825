// The live preview at the service's token rate: one token batch appended to
// a transcript of 10,000 characters, merged into the live text and drawn by
// the card, as the interface thread does it (goal: at most 2 ms).
//
//   preview_update   merge + the card's new look (title, counter, text)
//   preview_paint    the same, then the whole card drawn
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "platform/DesktopEnvironment.h"
#include "ui/feedback/LivePreview.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>

using namespace parlen;

namespace {

struct PreviewFixture {
    FakeDesktopEnvironment desktop;
    ScopedInstall<DesktopEnvironment> installDesktop { desktop };
    LiveTextSources services;
    std::unique_ptr<LiveRealtimePreviewController> preview;
    QString base;
    int batch = 0;

    PreviewFixture()
    {
        LivePreviewSources sources;
        sources.read = [this] { return services; };
        sources.offline = [] { return false; };
        sources.listening = [] { return true; };
        sources.subscribe = [](QObject*, std::function<void()>) { return QList<QMetaObject::Connection>(); };
        preview = std::make_unique<LiveRealtimePreviewController>(sources);
        preview->show(RealtimePreviewMode::dictation);
        while (base.size() < 10000)
            base += QStringLiteral("a pak jsme šli dál po cestě číslo %1, ").arg(base.size());
        base.truncate(10000 - 40);
        services.soniox.isStreaming = true;
    }
    // The next batch of tokens: the transcript grows by a few words.
    void nextBatch()
    {
        services.soniox.partialText = base + QStringLiteral(" slovo%1 další").arg(++batch % 100);
        preview->updateLiveText();
    }
};

void previewUpdate(benchmark::State& state)
{
    PreviewFixture f;
    for (auto _ : state)
        f.nextBatch();
}

void previewPaint(benchmark::State& state)
{
    PreviewFixture f;
    QImage image(QSize(previewContentWidth, previewContentHeight), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        f.nextBatch();
        f.preview->view()->render(&image);
    }
}

} // namespace

BENCHMARK(previewUpdate)->Name("preview_update")->Unit(benchmark::kMicrosecond);
BENCHMARK(previewPaint)->Name("preview_paint")->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    FileLogger::shared().setPrintToStandardOutput(false);
    LocalizationManager::shared().setCurrentLanguage(AppLanguage::czech);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
