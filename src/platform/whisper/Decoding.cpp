#include "platform/whisper/Decoding.h"

#include "platform/whisper/Kernels.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

namespace parlen::whisper {

namespace {

constexpr double kSecondsPerFrame = double(kHopLength) / kSampleRate; // 10 ms
constexpr double kSecondsPerTimestamp = 0.02;
constexpr int kFramesPerTimestamp = 2;

bool isCancelled(const std::atomic<bool>* cancel)
{
    return cancel && cancel->load(std::memory_order_relaxed);
}

Error cancelledError()
{
    return { ErrorCode::Cancelled, "transcription was cancelled" };
}

Error internalError(const std::string& what)
{
    return { ErrorCode::Internal, what };
}

// A decoder call that failed: broken weights show as logits that are not numbers.
Error decoderError(const std::vector<float>& logits, const std::string& what)
{
    if (!std::all_of(logits.begin(), logits.end(), [](float v) { return std::isfinite(v) || v == -INFINITY; }))
        return { ErrorCode::InvalidModel, "the model computes values that are not finite numbers; its file is damaged" };
    return internalError(what);
}

float maximumOf(const std::vector<float>& v, int begin, int end)
{
    float m = -INFINITY;
    for (int i = begin; i < end; ++i)
        m = std::max(m, v[std::size_t(i)]);
    return m;
}

// log(sum(exp(v[begin..end)))), -inf when every entry is -inf.
double logSumExp(const std::vector<float>& v, int begin, int end)
{
    return kernels::logSumExp(v.data() + begin, end - begin);
}

struct Attempt {
    std::vector<int> tokens; // sampled, without the end of text
    float temperature = 0;
    float averageLogProb = 0;
    std::optional<float> firstTextLogProb;
    float compressionRatio = 0;
};

class WindowDecoder {
public:
    WindowDecoder(LogitsSource& source, const Vocabulary& vocabulary, const DecodeOptions& options,
                  const std::atomic<bool>* cancel)
        : m_source(source)
        , m_vocabulary(vocabulary)
        , m_options(options)
        , m_cancel(cancel)
        , m_rng(options.seed)
    {
        const int n = vocabulary.size();
        m_suppressed.assign(std::size_t(n), 0);
        for (int t = vocabulary.startOfTranscript(); t < vocabulary.timestampBegin(); ++t)
            m_suppressed[std::size_t(t)] = 1;
        for (int t : options.suppressTokens)
            m_suppressed[std::size_t(t)] = 1;
        if (options.withoutTimestamps) {
            for (int t = vocabulary.timestampBegin(); t < n; ++t)
                m_suppressed[std::size_t(t)] = 1;
        }
        if (options.suppressBlank)
            m_blank = vocabulary.findToken(" ");
        if (options.maxInitialTimestamp)
            m_maxInitialIndex = int(std::lround(*options.maxInitialTimestamp / kSecondsPerTimestamp));
    }

    void setPrefix(std::vector<int> prefix, int sampleLength)
    {
        m_prefix = std::move(prefix);
        m_sampleLength = sampleLength;
    }

    // Decodes the prefix after the window was encoded; the logits at the
    // start of transcript give the no-speech probability (and the language).
    bool startOfTranscriptLogits(std::vector<float>& logits)
    {
        logits.resize(std::size_t(m_vocabulary.size()));
        const int sot = m_vocabulary.startOfTranscript();
        return m_source.decode(&sot, 1, 0, logits.data());
    }

    // The logits after the whole prompt; `sotLogits` when the prompt is the
    // start of transcript alone.
    bool prefixLogits(const std::vector<float>& sotLogits, std::vector<float>& logits)
    {
        if (m_prefix.size() == 1) {
            logits = sotLogits;
            return true;
        }
        logits.resize(std::size_t(m_vocabulary.size()));
        return m_source.decode(m_prefix.data() + 1, int(m_prefix.size()) - 1, 1, logits.data());
    }

    Expected<Attempt> run(const std::vector<float>& firstLogits, float temperature)
    {
        Attempt attempt;
        attempt.temperature = temperature;
        std::vector<float> logits = firstLogits;
        double sumLogProb = 0;
        const int eot = m_vocabulary.endOfText();
        for (int i = 0; i < m_sampleLength; ++i) {
            if (isCancelled(m_cancel))
                return cancelledError();
            applyFilters(logits, attempt.tokens);
            const int token = sample(logits, temperature);
            const float chosen = logits[std::size_t(token)];
            const float logProb
                = chosen == -INFINITY ? -INFINITY : float(double(chosen) - logSumExp(logits, 0, int(logits.size())));
            sumLogProb += logProb;
            if (token == eot)
                break;
            if (!attempt.firstTextLogProb && m_vocabulary.isText(token))
                attempt.firstTextLogProb = logProb;
            attempt.tokens.push_back(token);
            if (i + 1 == m_sampleLength)
                break;
            if (!m_source.decode(&token, 1, int(m_prefix.size()) + i, logits.data()))
                return decoderError(logits, "the decoder refused a token");
        }
        attempt.averageLogProb = float(sumLogProb / double(attempt.tokens.size() + 1));
        attempt.compressionRatio = compressionRatio(m_vocabulary.textBytes(attempt.tokens));
        return attempt;
    }

private:
    void applyFilters(std::vector<float>& logits, const std::vector<int>& sampled)
    {
        const int n = int(logits.size());
        for (int t = 0; t < n; ++t) {
            if (m_suppressed[std::size_t(t)])
                logits[std::size_t(t)] = -INFINITY;
        }
        const int eot = m_vocabulary.endOfText();
        if (m_options.suppressBlank && sampled.empty()) {
            if (m_blank)
                logits[std::size_t(*m_blank)] = -INFINITY;
            logits[std::size_t(eot)] = -INFINITY;
        }
        if (m_options.withoutTimestamps)
            return;

        // Timestamps come in pairs (end of one segment, start of the next),
        // except for a single one before the end of text, and never go back.
        const int begin = m_vocabulary.timestampBegin();
        auto suppressRange = [&](int from, int to) {
            for (int t = std::max(from, 0); t < std::min(to, n); ++t)
                logits[std::size_t(t)] = -INFINITY;
        };
        const std::size_t count = sampled.size();
        const bool lastWasTimestamp = count >= 1 && sampled[count - 1] >= begin;
        const bool penultimateWasTimestamp = count < 2 || sampled[count - 2] >= begin;
        if (lastWasTimestamp) {
            if (penultimateWasTimestamp)
                suppressRange(begin, n); // text must follow
            else
                suppressRange(0, eot); // a timestamp or the end must follow
        }
        int lastTimestamp = -1;
        for (int t : sampled) {
            if (t >= begin)
                lastTimestamp = t;
        }
        if (lastTimestamp >= 0) {
            // No going back, and no empty segment.
            const int lowest = lastWasTimestamp && !penultimateWasTimestamp ? lastTimestamp : lastTimestamp + 1;
            suppressRange(begin, lowest);
        }
        if (sampled.empty()) {
            suppressRange(0, begin); // a window starts with a timestamp
            if (m_maxInitialIndex)
                suppressRange(begin + *m_maxInitialIndex + 1, n);
        }
        // When the timestamps together outweigh every single text token, take a timestamp.
        const double total = logSumExp(logits, 0, n);
        const double timestampMass = logSumExp(logits, begin, n) - total;
        const double bestText = double(maximumOf(logits, 0, begin)) - total;
        if (timestampMass > bestText)
            suppressRange(0, begin);
    }

    int sample(const std::vector<float>& logits, float temperature)
    {
        const int n = int(logits.size());
        if (temperature <= 0.0f) {
            int best = -1;
            for (int t = 0; t < n; ++t) {
                if (logits[std::size_t(t)] != -INFINITY && (best < 0 || logits[std::size_t(t)] > logits[std::size_t(best)]))
                    best = t;
            }
            return best < 0 ? m_vocabulary.endOfText() : best;
        }
        std::vector<int> candidates;
        for (int t = 0; t < n; ++t) {
            if (logits[std::size_t(t)] != -INFINITY)
                candidates.push_back(t);
        }
        if (candidates.empty())
            return m_vocabulary.endOfText();
        auto byLogit = [&](int a, int b) { return logits[std::size_t(a)] > logits[std::size_t(b)]; };
        if (m_options.topK > 0 && std::size_t(m_options.topK) < candidates.size()) {
            std::partial_sort(candidates.begin(), candidates.begin() + m_options.topK, candidates.end(), byLogit);
            candidates.resize(std::size_t(m_options.topK));
        }
        const float top = logits[std::size_t(*std::min_element(candidates.begin(), candidates.end(), byLogit))];
        std::vector<double> weights;
        weights.reserve(candidates.size());
        for (int t : candidates)
            weights.push_back(std::exp((double(logits[std::size_t(t)]) - top) / temperature));
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        return candidates[pick(m_rng)];
    }

    LogitsSource& m_source;
    const Vocabulary& m_vocabulary;
    const DecodeOptions& m_options;
    const std::atomic<bool>* m_cancel;
    std::mt19937 m_rng;
    std::vector<uint8_t> m_suppressed;
    std::optional<int> m_blank;
    std::optional<int> m_maxInitialIndex;
    std::vector<int> m_prefix;
    int m_sampleLength = 0;
};

std::optional<std::string> checkOptions(const DecodeOptions& o, const Vocabulary& vocabulary)
{
    if (!std::isfinite(o.temperature) || o.temperature < 0 || !std::isfinite(o.temperatureIncrement)
        || o.temperatureIncrement < 0)
        return "temperatures must be finite and not negative";
    if (o.temperatureFallbackCount < 0 || o.temperatureFallbackCount > 100)
        return "temperature fallback count out of range";
    if (o.sampleLength < 1)
        return "sample length must be at least 1";
    if (o.topK < 0)
        return "top-k must not be negative";
    if (o.maxInitialTimestamp && !(*o.maxInitialTimestamp >= 0 && *o.maxInitialTimestamp <= 30))
        return "maximum initial timestamp out of range";
    for (int t : o.suppressTokens) {
        if (t < 0 || t >= vocabulary.size())
            return "suppressed token " + std::to_string(t) + " is not in the vocabulary";
    }
    return std::nullopt;
}

bool needsFallback(const Attempt& a, float noSpeechProb, const DecodeOptions& o)
{
    if (o.noSpeechThreshold && noSpeechProb > *o.noSpeechThreshold)
        return false; // silence: another temperature will not help
    if (o.compressionRatioThreshold && a.compressionRatio > *o.compressionRatioThreshold)
        return true; // repeats itself
    if (o.logProbThreshold && a.averageLogProb < *o.logProbThreshold)
        return true;
    if (o.firstTokenLogProbThreshold && a.firstTextLogProb && *a.firstTextLogProb < *o.firstTokenLogProbThreshold)
        return true;
    return false;
}

} // namespace

float compressionRatio(const std::string& bytes)
{
    if (bytes.empty())
        return 0.0f;
    const QByteArray data = QByteArray::fromRawData(bytes.data(), qsizetype(bytes.size()));
    const qsizetype compressed = qCompress(data).size() - 4; // without Qt's length header
    return compressed > 0 ? float(double(bytes.size()) / double(compressed)) : 0.0f;
}

Expected<Transcript> decodeWindows(LogitsSource& source, const Vocabulary& vocabulary, const LogMel& mel,
                                   const DecodeOptions& options, const std::atomic<bool>* cancel)
{
    if (source.vocabularySize() != vocabulary.size())
        return internalError("the model's vocabulary does not match its token table");
    if (auto problem = checkOptions(options, vocabulary))
        return Error { ErrorCode::InvalidOptions, *problem };
    if (mel.nMels <= 0 || mel.nFrames < mel.contentFrames
        || mel.data.size() != std::size_t(mel.nMels) * std::size_t(mel.nFrames))
        return internalError("malformed spectrogram");

    // The prompt: start of transcript, then for multilingual models the
    // language and the task; English-only models take neither.
    Transcript transcript;
    std::optional<int> languageToken;
    const bool detect = options.language.empty() || options.language == "auto";
    const bool multilingual = vocabulary.isMultilingual();
    if (!multilingual) {
        if (!detect && options.language != "en")
            return Error { ErrorCode::InvalidOptions, "the model only knows English, not '" + options.language + "'" };
        if (options.task == Task::Translate)
            return Error { ErrorCode::InvalidOptions, "an English-only model cannot translate" };
        transcript.language = "en";
    } else if (!detect) {
        languageToken = vocabulary.languageToken(options.language);
        if (!languageToken)
            return Error { ErrorCode::InvalidOptions, "the model does not know the language '" + options.language + "'" };
        transcript.language = options.language;
    }
    const int taskToken = options.task == Task::Translate ? vocabulary.translate() : vocabulary.transcribe();

    WindowDecoder decoder(source, vocabulary, options, cancel);
    std::vector<float> window(std::size_t(mel.nMels) * kWindowFrames);
    std::vector<float> sotLogits;
    std::vector<float> firstLogits;
    int seek = 0;
    while (seek < mel.contentFrames) {
        if (isCancelled(cancel))
            return cancelledError();
        const double timeOffset = seek * kSecondsPerFrame;
        const int segmentFrames = std::min(kWindowFrames, mel.contentFrames - seek);
        // The window reads on into the silence that follows the audio.
        for (int m = 0; m < mel.nMels; ++m) {
            const float* row = mel.data.data() + std::size_t(m) * std::size_t(mel.nFrames);
            float* out = window.data() + std::size_t(m) * kWindowFrames;
            const int available = std::min(kWindowFrames, mel.nFrames - seek);
            std::copy(row + seek, row + seek + available, out);
            std::fill(out + available, out + kWindowFrames, 0.0f);
        }
        if (!source.encode(window.data(), mel.nMels, cancel))
            return isCancelled(cancel) ? cancelledError() : internalError("the encoder refused the window");

        if (!decoder.startOfTranscriptLogits(sotLogits))
            return decoderError(sotLogits, "the decoder refused the start of transcript");
        if (multilingual && !languageToken) {
            const int first = vocabulary.startOfTranscript() + 1;
            int best = first;
            for (int t = first; t < first + vocabulary.languageCount(); ++t) {
                if (sotLogits[std::size_t(t)] > sotLogits[std::size_t(best)])
                    best = t;
            }
            languageToken = best;
            transcript.language = std::string(vocabulary.languageCode(best));
        }
        std::vector<int> prefix = { vocabulary.startOfTranscript() };
        if (multilingual)
            prefix.insert(prefix.end(), { *languageToken, taskToken });
        if (options.withoutTimestamps)
            prefix.push_back(vocabulary.noTimestamps());
        const int sampleLength = std::min(options.sampleLength, source.textContextSize() - int(prefix.size()));
        if (sampleLength < 1)
            return internalError("the model's text context is too short");
        decoder.setPrefix(prefix, sampleLength);
        const float noSpeechProb = float(
            std::exp(double(sotLogits[std::size_t(vocabulary.noSpeech())]) - logSumExp(sotLogits, 0, int(sotLogits.size()))));
        if (!decoder.prefixLogits(sotLogits, firstLogits))
            return decoderError(firstLogits, "the decoder refused the prompt");

        std::optional<Attempt> result;
        for (int i = 0; i <= options.temperatureFallbackCount; ++i) {
            auto attempt = decoder.run(firstLogits, options.temperature + float(i) * options.temperatureIncrement);
            if (!attempt)
                return attempt.error();
            result = std::move(attempt).value();
            if (!needsFallback(*result, noSpeechProb, options))
                break;
        }

        if (options.noSpeechThreshold && noSpeechProb > *options.noSpeechThreshold
            && !(options.logProbThreshold && result->averageLogProb > *options.logProbThreshold)) {
            seek += segmentFrames; // silence
            continue;
        }

        const std::vector<int>& tokens = result->tokens;
        const int begin = vocabulary.timestampBegin();
        auto addSegment = [&](std::size_t from, std::size_t to, double start, double end) {
            std::string text = vocabulary.text(std::span<const int>(tokens.data() + from, to - from));
            if (text.find_first_not_of(" \t\r\n") == std::string::npos)
                return;
            transcript.segments.push_back(Segment { std::move(text), start, end, result->temperature,
                                                    result->averageLogProb, result->compressionRatio, noSpeechProb });
        };
        auto isTimestamp = [&](std::size_t i) { return tokens[i] >= begin; };
        const std::size_t n = tokens.size();
        const bool singleTimestampEnding = n >= 2 && !isTimestamp(n - 2) && isTimestamp(n - 1);
        std::vector<std::size_t> boundaries; // positions after each pair of timestamps
        for (std::size_t i = 1; i < n; ++i) {
            if (isTimestamp(i - 1) && isTimestamp(i))
                boundaries.push_back(i);
        }
        int advance = segmentFrames;
        if (!boundaries.empty()) {
            if (singleTimestampEnding)
                boundaries.push_back(n);
            std::size_t last = 0;
            for (std::size_t boundary : boundaries) {
                const int startIndex = tokens[last] - begin;
                const int endIndex = tokens[boundary - 1] - begin;
                addSegment(last, boundary, timeOffset + startIndex * kSecondsPerTimestamp,
                           timeOffset + endIndex * kSecondsPerTimestamp);
                last = boundary;
            }
            if (!singleTimestampEnding) {
                // The text after the last complete segment is decoded again
                // in the next window, which starts where that segment ended.
                advance = (tokens[last - 1] - begin) * kFramesPerTimestamp;
            }
        } else {
            double duration = segmentFrames * kSecondsPerFrame;
            for (std::size_t i = n; i-- > 0;) {
                if (isTimestamp(i)) {
                    if (tokens[i] != begin)
                        duration = (tokens[i] - begin) * kSecondsPerTimestamp;
                    break;
                }
            }
            const double start = n > 0 && isTimestamp(0) ? (tokens[0] - begin) * kSecondsPerTimestamp : 0.0;
            addSegment(0, n, timeOffset + start, timeOffset + duration);
        }
        seek += advance > 0 ? advance : segmentFrames;
    }
    return transcript;
}

} // namespace parlen::whisper
