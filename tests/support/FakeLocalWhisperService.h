#pragma once
// An on-device engine for tests: the test sets what is on disk and loaded;
// a preload takes `loadTime` on the clock, then succeeds (the model is loaded
// and warmed up) or fails with `preloadError`.

#include "base/Clock.h"
#include "core/services/LocalWhisperService.h"

namespace parlen::test {

class FakeLocalWhisperService : public LocalWhisperService {
public:
    using LocalWhisperService::setActiveModel;
    using LocalWhisperService::setDownloadedModels;
    using LocalWhisperService::setDownloadingModel;
    using LocalWhisperService::setDownloadProgress;
    using LocalWhisperService::setErrorMessage;
    using LocalWhisperService::setIsModelLoaded;
    using LocalWhisperService::setIsStreaming;
    using LocalWhisperService::setIsWarmedUp;

    QCoro::Task<Outcome<>> preloadActiveModel() override
    {
        ++preloads;
        if (loadTime.count() > 0)
            co_await Clock::shared().sleep(loadTime);
        if (!preloadError.isEmpty())
            co_return Outcome<>::failure(preloadError);
        if (!activeModel())
            co_return Outcome<>::failure(modelNotLoadedDescription());
        setIsModelLoaded(true);
        setIsWarmedUp(true);
        ++preloadsFinished;
        co_return Outcome<>::success();
    }
    QCoro::Task<QString> stopStreaming() override
    {
        setIsStreaming(false);
        co_return streamedText;
    }
    QCoro::Task<> downloadModel(WhisperModelSize size) override
    {
        downloads.append(size);
        co_return;
    }

    int preloads = 0;
    int preloadsFinished = 0;
    Milliseconds loadTime { 0 };
    QString preloadError;
    QString streamedText;
    QList<WhisperModelSize> downloads;
};

} // namespace parlen::test
