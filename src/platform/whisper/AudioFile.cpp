#include "platform/whisper/AudioFile.h"

#include "platform/whisper/MelSpectrogram.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <optional>

namespace parlen::whisper {

namespace {

std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The demuxers of audio container formats (M4A is "mov", WebM "matroska").
constexpr const char* kAudioContainers = "wav,w64,mp3,flac,ogg,mov,matroska,aac,aiff,caf,amr,au,wv";

Error audioError(const std::string& message)
{
    return { ErrorCode::InvalidAudio, message };
}

struct InputDeleter {
    void operator()(AVIOContext* c) const { avio_closep(&c); }
};
struct FormatDeleter {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* c) const { swr_free(&c); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

using FormatContext = std::unique_ptr<AVFormatContext, FormatDeleter>;

// The file opened and its streams read, or an error. One local file holding
// audio: a playlist or concatenation list must not make the demuxers fetch
// addresses or read other files it names.
Expected<FormatContext> openAudio(const std::string& path)
{
    AVFormatContext* raw = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAudioContainers, 0);
    int rc = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (rc < 0)
        return audioError("cannot open audio file " + path + ": " + avError(rc));
    FormatContext format(raw);
    rc = avformat_find_stream_info(format.get(), nullptr);
    if (rc < 0)
        return audioError("cannot read audio file " + path + ": " + avError(rc));
    return format;
}

class Decoder {
public:
    explicit Decoder(const std::atomic<bool>* cancel) : m_cancel(cancel) { }

    Expected<std::vector<float>> run(const std::string& path)
    {
        auto opened = openAudio(path);
        if (!opened)
            return opened.error();
        m_format = std::move(opened).value();
        const AVCodec* codec = nullptr;
        m_stream = av_find_best_stream(m_format.get(), AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
        if (m_stream < 0 || !codec)
            return audioError("no decodable audio stream in " + path);
        m_codec.reset(avcodec_alloc_context3(codec));
        if (!m_codec)
            return audioError("cannot allocate an audio decoder");
        const AVCodecParameters* parameters = m_format->streams[m_stream]->codecpar;
        // A rate of 0 is not known before decoding; each frame is checked too.
        if (parameters->sample_rate != 0) {
            if (auto problem = checkRate(parameters->sample_rate))
                return *problem;
        }
        int rc = avcodec_parameters_to_context(m_codec.get(), m_format->streams[m_stream]->codecpar);
        if (rc >= 0)
            rc = avcodec_open2(m_codec.get(), codec, nullptr);
        if (rc < 0)
            return audioError("cannot open the audio decoder for " + path + ": " + avError(rc));
        limitBySize(parameters, avio_size(m_format->pb));

        std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
        m_frame.reset(av_frame_alloc());
        if (!packet || !m_frame)
            return audioError("out of memory while decoding audio");
        while (av_read_frame(m_format.get(), packet.get()) >= 0) {
            if (m_cancel && m_cancel->load(std::memory_order_relaxed))
                return Error { ErrorCode::Cancelled, "audio decoding was cancelled" };
            if (packet->stream_index == m_stream) {
                rc = avcodec_send_packet(m_codec.get(), packet.get());
                // A damaged packet is skipped, as players do.
                if (rc < 0 && rc != AVERROR(EAGAIN) && rc != AVERROR_INVALIDDATA)
                    return audioError("cannot decode " + path + ": " + avError(rc));
                if (auto problem = receiveFrames())
                    return *problem;
            }
            av_packet_unref(packet.get());
        }
        avcodec_send_packet(m_codec.get(), nullptr);
        if (auto problem = receiveFrames())
            return *problem;
        if (m_resampler) {
            if (auto problem = convert(nullptr))
                return *problem;
        }
        if (m_samples.empty())
            return audioError("no audio in " + path);
        return std::move(m_samples);
    }

private:
    static std::optional<Error> checkRate(int rate)
    {
        if (rate >= kMinFileSampleRate && rate <= kMaxFileSampleRate)
            return std::nullopt;
        return audioError("unsupported sample rate of " + std::to_string(rate) + " Hz (" + std::to_string(kMinFileSampleRate)
                          + " to " + std::to_string(kMaxFileSampleRate) + " Hz are accepted)");
    }

    // The most samples the file can hold: exactly known for codecs with a
    // fixed number of bits per sample, a generous multiple of its size for
    // the others; never more than `kMaxAudioSeconds`. Checked before any
    // allocation for decoded samples.
    void limitBySize(const AVCodecParameters* parameters, int64_t fileBytes)
    {
        const std::size_t cap = std::size_t(kMaxAudioSeconds * kSampleRate);
        m_limit = cap;
        if (fileBytes <= 0)
            return;
        const int bits = av_get_exact_bits_per_sample(parameters->codec_id);
        const int channels = std::max(1, parameters->ch_layout.nb_channels);
        long double bound;
        if (bits > 0 && parameters->sample_rate > 0) {
            const long double inputFrames = (long double)(fileBytes) * 8 / ((long double)(bits) * channels);
            // Room for the converter's filter and rounding.
            bound = inputFrames * kSampleRate / parameters->sample_rate * 1.01L + 4096;
            m_exactBound = true;
        } else {
            bound = (long double)(fileBytes) * kMaxSamplesPerCompressedByte + 4096;
        }
        if (bound < (long double)(cap))
            m_limit = std::size_t(bound);
        if (m_exactBound)
            m_samples.reserve(m_limit);
    }


    std::optional<Error> receiveFrames()
    {
        for (;;) {
            const int rc = avcodec_receive_frame(m_codec.get(), m_frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
                return std::nullopt;
            if (rc == AVERROR_INVALIDDATA)
                continue;
            if (rc < 0)
                return audioError("cannot decode audio: " + avError(rc));
            auto problem = convert(m_frame.get());
            av_frame_unref(m_frame.get());
            if (problem)
                return problem;
        }
    }

    std::optional<Error> setUpResampler(const AVFrame* frame)
    {
        if (frame->sample_rate <= 0 || frame->ch_layout.nb_channels <= 0)
            return audioError("audio stream without sample rate or channels");
        if (auto problem = checkRate(frame->sample_rate))
            return problem;
        AVChannelLayout input {};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default(&input, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy(&input, &frame->ch_layout) < 0)
            return audioError("unsupported channel layout");
        AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
        SwrContext* raw = nullptr;
        int rc = swr_alloc_set_opts2(&raw, &mono, AV_SAMPLE_FMT_FLT, kSampleRate, &input,
                                     static_cast<AVSampleFormat>(frame->format), frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit(&input);
        m_resampler.reset(raw);
        if (rc >= 0)
            rc = swr_init(m_resampler.get());
        if (rc < 0)
            return audioError("cannot convert the audio: " + avError(rc));
        m_inputRate = frame->sample_rate;
        m_inputFormat = frame->format;
        m_inputChannels = frame->ch_layout.nb_channels;
        return std::nullopt;
    }

    // Appends the converted samples of `frame`, or what the resampler still
    // holds when `frame` is null.
    std::optional<Error> convert(const AVFrame* frame)
    {
        if (frame) {
            if (!m_resampler) {
                if (auto problem = setUpResampler(frame))
                    return problem;
            } else if (frame->sample_rate != m_inputRate || frame->format != m_inputFormat
                       || frame->ch_layout.nb_channels != m_inputChannels) {
                return audioError("the audio format changes within the file");
            }
        }
        const int capacity = swr_get_out_samples(m_resampler.get(), frame ? frame->nb_samples : 0);
        if (capacity < 0)
            return audioError("cannot convert the audio: " + avError(capacity));
        if (m_samples.size() + std::size_t(capacity) > m_limit) {
            if (m_limit >= std::size_t(kMaxAudioSeconds * kSampleRate))
                return audioError("the audio is longer than " + std::to_string(int(kMaxAudioSeconds / 3600)) + " hours");
            return audioError("the audio decodes to more samples than a file of this size can hold");
        }
        const std::size_t before = m_samples.size();
        m_samples.resize(before + std::size_t(capacity));
        auto* output = reinterpret_cast<uint8_t*>(m_samples.data() + before);
        const int converted = swr_convert(m_resampler.get(), &output, capacity,
                                          frame ? const_cast<const uint8_t**>(frame->extended_data) : nullptr,
                                          frame ? frame->nb_samples : 0);
        if (converted < 0) {
            m_samples.resize(before);
            return audioError("cannot convert the audio: " + avError(converted));
        }
        m_samples.resize(before + std::size_t(converted));
        return std::nullopt;
    }

    const std::atomic<bool>* m_cancel;
    FormatContext m_format;
    std::unique_ptr<AVCodecContext, CodecDeleter> m_codec;
    std::unique_ptr<SwrContext, ResamplerDeleter> m_resampler;
    std::unique_ptr<AVFrame, FrameDeleter> m_frame;
    int m_stream = -1;
    int m_inputRate = 0;
    int m_inputFormat = -1;
    int m_inputChannels = 0;
    std::size_t m_limit = std::size_t(kMaxAudioSeconds * kSampleRate);
    bool m_exactBound = false;
    std::vector<float> m_samples;
};

} // namespace

Expected<std::vector<float>> loadAudioFile(const std::string& path, const std::atomic<bool>* cancel)
{
    return Decoder(cancel).run(path);
}

std::optional<double> audioDurationSeconds(const std::string& path)
{
    return measureAudioDuration(path).seconds;
}

AudioDuration measureAudioDuration(const std::string& path)
{
    // The file is opened here rather than by the demuxer, so that its read
    // errors are still known when the demuxer gives up on what it could read.
    AVIOContext* rawInput = nullptr;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    int rc = avio_open2(&rawInput, path.c_str(), AVIO_FLAG_READ, nullptr, &options);
    av_dict_free(&options);
    if (rc < 0)
        return { std::nullopt, true };
    const std::unique_ptr<AVIOContext, InputDeleter> input(rawInput);
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return { std::nullopt, true };
    raw->pb = input.get();
    av_dict_set(&options, "protocol_whitelist", "file", 0);
    av_dict_set(&options, "format_whitelist", kAudioContainers, 0);
    rc = avformat_open_input(&raw, path.c_str(), nullptr, &options);
    av_dict_free(&options);
    FormatContext format(rc < 0 ? nullptr : raw);
    if (rc >= 0)
        rc = avformat_find_stream_info(format.get(), nullptr);
    if (input->error < 0)
        return { std::nullopt, true };
    if (rc < 0)
        return {};
    const int64_t duration = format->duration;
    if (duration == AV_NOPTS_VALUE || duration <= 0)
        return {};
    return { double(duration) / AV_TIME_BASE, false };
}

} // namespace parlen::whisper
