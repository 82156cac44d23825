#include "platform/whisper/Transcriber.h"

#include "platform/whisper/AudioFile.h"
#include "platform/whisper/ModelRunner.h"

#include <algorithm>
#include <cmath>

namespace parlen::whisper {

Transcriber::Transcriber(std::shared_ptr<const Model> model)
    : m_model(std::move(model))
{
}

Transcriber::~Transcriber() = default;

Expected<Transcript> Transcriber::transcribe(const std::vector<float>& samples16k, const DecodeOptions& options,
                                             const std::atomic<bool>* cancel) const
{
    const bool clean = std::all_of(samples16k.begin(), samples16k.end(), [](float v) { return std::isfinite(v); });
    std::vector<float> cleaned;
    if (!clean) {
        cleaned = samples16k;
        for (float& v : cleaned) {
            if (!std::isfinite(v))
                v = 0.0f;
        }
    }
    const std::vector<float>& samples = clean ? samples16k : cleaned;
    const LogMel mel = computeLogMel(samples.data(), samples.size(), m_model->melFilters(), m_model->hparams().nMels);
    std::unique_ptr<ModelRunner> runner;
    {
        std::lock_guard lock(m_idleMutex);
        runner = std::move(m_idle);
    }
    if (!runner)
        runner = std::make_unique<ModelRunner>(m_model);
    auto result = decodeWindows(*runner, m_model->vocabulary(), mel, options, cancel);
    std::lock_guard lock(m_idleMutex);
    m_idle = std::move(runner);
    return result;
}

Expected<Transcript> Transcriber::transcribeFile(const std::string& path, const DecodeOptions& options,
                                                 const std::atomic<bool>* cancel) const
{
    auto samples = loadAudioFile(path, cancel);
    if (!samples)
        return samples.error();
    return transcribe(samples.value(), options, cancel);
}

} // namespace parlen::whisper
