#include "platform/audio/AacFileWriter.h"

#include "base/Files.h"
#include "base/Log.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace parlen {

namespace {

QString avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

// The muxer writes through these into our own descriptor, so the file keeps
// the mode and the exclusive creation it was made with.
int writeToFile(void* opaque, uint8_t* data, int size)
{
    if (!files::writeAll(*static_cast<int*>(opaque), reinterpret_cast<const char*>(data), size))
        return AVERROR(errno);
    return size;
}

int readFromFile(void* opaque, uint8_t* data, int size)
{
    const int fd = *static_cast<int*>(opaque);
    for (;;) {
        const ssize_t n = ::read(fd, data, size_t(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return AVERROR(errno);
        return n == 0 ? AVERROR_EOF : int(n);
    }
}

int64_t seekInFile(void* opaque, int64_t offset, int whence)
{
    const int fd = *static_cast<int*>(opaque);
    if (whence == AVSEEK_SIZE) {
        struct stat st {};
        return ::fstat(fd, &st) == 0 ? int64_t(st.st_size) : AVERROR(errno);
    }
    const off_t position = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return position < 0 ? AVERROR(errno) : int64_t(position);
}

constexpr int ioBufferSize = 32 * 1024;

// Reads or writes one of our descriptors, which stays ours to close.
AVIOContext* openIo(int* fd, bool writing)
{
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!buffer)
        return nullptr;
    AVIOContext* io = avio_alloc_context(buffer, ioBufferSize, writing ? 1 : 0, fd, writing ? nullptr : readFromFile,
                                         writing ? writeToFile : nullptr, seekInFile);
    if (!io)
        av_free(buffer);
    return io;
}

void freeIo(AVIOContext*& io)
{
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
}

} // namespace

struct AacFileWriter::State {
    QString path;
    int fd = -1;
    AVFormatContext* format = nullptr;
    AVIOContext* io = nullptr;
    AVCodecContext* codec = nullptr;
    AVStream* stream = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    std::vector<float> pending; // fewer samples than one encoder frame
    int64_t nextPts = 0;
    // The encoder's timing of what went into the file, in its time base: the
    // first packet's start (before 0 by the encoder's start-up delay), the
    // last one's end, and the number of packets.
    int64_t firstPts = AV_NOPTS_VALUE;
    int64_t lastEnd = 0;
    int64_t packets = 0;
    qint64 samplesWritten = 0;
    bool finished = false;
    bool failed = false;

    ~State()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&codec);
        if (format)
            avformat_free_context(format);
        freeIo(io);
        if (fd >= 0)
            ::close(fd);
    }

    Outcome<> fail(const QString& what, int code)
    {
        failed = true;
        return Outcome<>::failure(QStringLiteral("%1: %2").arg(what, avError(code)));
    }

    // Hands every packet the encoder has ready to the muxer.
    Outcome<> drainPackets()
    {
        for (;;) {
            const int received = avcodec_receive_packet(codec, packet);
            if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
                return Outcome<>::success();
            if (received < 0)
                return fail(QStringLiteral("AAC encoding failed"), received);
            if (firstPts == AV_NOPTS_VALUE)
                firstPts = packet->pts;
            lastEnd = packet->pts + packet->duration;
            ++packets;
            av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
            packet->stream_index = stream->index;
            const int written = av_interleaved_write_frame(format, packet);
            av_packet_unref(packet);
            if (written < 0)
                return fail(QStringLiteral("writing the audio file failed"), written);
        }
    }

    Outcome<> encode(const float* samples, int count)
    {
        const int made = av_frame_make_writable(frame);
        if (made < 0)
            return fail(QStringLiteral("AAC encoding failed"), made);
        frame->nb_samples = count;
        std::memcpy(frame->data[0], samples, size_t(count) * sizeof(float));
        frame->pts = nextPts;
        nextPts += count;
        const int sent = avcodec_send_frame(codec, frame);
        if (sent < 0)
            return fail(QStringLiteral("AAC encoding failed"), sent);
        return drainPackets();
    }
};

AacFileWriter::AacFileWriter(std::unique_ptr<State> state) : d(std::move(state)) { }

AacFileWriter::~AacFileWriter() = default;

namespace {
// Sets up the encoder and the muxer on the open file and writes the header.
Outcome<> setUp(AacFileWriter::State& state, const AacFileWriter::Settings& settings)
{
        const AVCodec* encoder = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!encoder)
        return Outcome<>::failure(QStringLiteral("this FFmpeg has no AAC encoder"));
    const QByteArray nativePath = QFile::encodeName(state.path);
    int result = avformat_alloc_output_context2(&state.format, nullptr, "ipod", nativePath.constData());
    if (result < 0 || !state.format)
        return Outcome<>::failure(QStringLiteral("the M4A format is not available: ") + avError(result));

    state.io = openIo(&state.fd, true);
    if (!state.io)
        return Outcome<>::failure(QStringLiteral("out of memory"));
    state.format->pb = state.io;
    state.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    state.codec = avcodec_alloc_context3(encoder);
    if (!state.codec)
        return Outcome<>::failure(QStringLiteral("out of memory"));
    state.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    state.codec->sample_rate = settings.sampleRate;
    av_channel_layout_default(&state.codec->ch_layout, 1);
    state.codec->bit_rate = settings.bitRate;
    state.codec->time_base = AVRational { 1, settings.sampleRate };
    if (state.format->oformat->flags & AVFMT_GLOBALHEADER)
        state.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    result = avcodec_open2(state.codec, encoder, nullptr);
    if (result < 0)
        return Outcome<>::failure(QStringLiteral("cannot open the AAC encoder: ") + avError(result));

    state.stream = avformat_new_stream(state.format, nullptr);
    if (!state.stream)
        return Outcome<>::failure(QStringLiteral("out of memory"));
    state.stream->time_base = state.codec->time_base;
    result = avcodec_parameters_from_context(state.stream->codecpar, state.codec);
    if (result < 0)
        return Outcome<>::failure(QStringLiteral("cannot set up the audio stream: ") + avError(result));
    // Written in fragments of about a second, each with its own index, so
    // that a recording cut off (the program killed, the power gone) still
    // plays up to its last whole fragment; `finish` makes a plain file of it.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    result = avformat_write_header(state.format, &options);
    av_dict_free(&options);
    if (result < 0)
        return Outcome<>::failure(QStringLiteral("cannot write the file header: ") + avError(result));

    state.frame = av_frame_alloc();
    state.packet = av_packet_alloc();
    if (!state.frame || !state.packet)
        return Outcome<>::failure(QStringLiteral("out of memory"));
    state.frame->format = state.codec->sample_fmt;
    state.frame->sample_rate = state.codec->sample_rate;
    state.frame->nb_samples = state.codec->frame_size;
    av_channel_layout_copy(&state.frame->ch_layout, &state.codec->ch_layout);
    result = av_frame_get_buffer(state.frame, 0);
    if (result < 0)
        return Outcome<>::failure(QStringLiteral("out of memory: ") + avError(result));
    state.pending.reserve(size_t(state.codec->frame_size));
    return Outcome<>::success();
}

// Writes the finished fragmented file again as a plain M4A with one index at
// the end, what players and services expect of the format and the only form
// that keeps the encoder's start-up delay and the exact end (the fragments'
// timing loses both). The packets are copied as they are, with the encoder's
// own timing. The copy is made beside the file and takes its place in one
// step once it is complete on disk; nothing is left of a copy that fails.
Outcome<> replaceWithPlainCopy(AacFileWriter::State& state)
{
    struct Copy {
        int fd = -1;
        QByteArray path;
        AVIOContext* inputIo = nullptr;
        AVFormatContext* input = nullptr;
        AVIOContext* outputIo = nullptr;
        AVFormatContext* output = nullptr;
        AVPacket* packet = nullptr;
        bool done = false;
        ~Copy()
        {
            av_packet_free(&packet);
            avformat_close_input(&input);
            freeIo(inputIo);
            if (output)
                avformat_free_context(output);
            freeIo(outputIo);
            if (fd >= 0)
                ::close(fd);
            if (!done && !path.isEmpty())
                ::unlink(path.constData());
        }
    } copy;
    using Result = Outcome<>;
    const auto failed = [](const QString& what, int code) {
        return Result::failure(QStringLiteral("%1: %2").arg(what, avError(code)));
    };

    if (::lseek(state.fd, 0, SEEK_SET) < 0)
        return failed(QStringLiteral("cannot read the audio file again"), AVERROR(errno));
    copy.inputIo = openIo(&state.fd, false);
    copy.input = avformat_alloc_context();
    copy.packet = av_packet_alloc();
    if (!copy.inputIo || !copy.input || !copy.packet)
        return Result::failure(QStringLiteral("out of memory"));
    copy.input->pb = copy.inputIo;
    copy.input->flags |= AVFMT_FLAG_CUSTOM_IO;
    int result = avformat_open_input(&copy.input, nullptr, av_find_input_format("mov"), nullptr);
    if (result < 0)
        return failed(QStringLiteral("cannot read the audio file again"), result);
    if (copy.input->nb_streams != 1)
        return Result::failure(QStringLiteral("the audio file holds %1 streams").arg(copy.input->nb_streams));
    const AVRational inputTimeBase = copy.input->streams[0]->time_base;

    // Named as the recording is, so a copy a kill interrupts is cleared with
    // the other leftovers of its kind.
    const QFileInfo info(state.path);
    const QString path = info.path() + QLatin1Char('/') + info.completeBaseName() + QStringLiteral(".whole.") + info.suffix();
    copy.path = QFile::encodeName(path);
    ::unlink(copy.path.constData()); // what a finish of this recording cut off left
    copy.fd = ::open(copy.path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (copy.fd < 0) {
        const int error = AVERROR(errno);
        copy.path.clear();
        return failed(QStringLiteral("cannot create ") + path, error);
    }
    result = avformat_alloc_output_context2(&copy.output, nullptr, "ipod", copy.path.constData());
    if (result < 0 || !copy.output)
        return failed(QStringLiteral("the M4A format is not available"), result);
    copy.outputIo = openIo(&copy.fd, true);
    AVStream* stream = copy.outputIo ? avformat_new_stream(copy.output, nullptr) : nullptr;
    if (!stream)
        return Result::failure(QStringLiteral("out of memory"));
    copy.output->pb = copy.outputIo;
    copy.output->flags |= AVFMT_FLAG_CUSTOM_IO;
    stream->time_base = state.codec->time_base;
    result = avcodec_parameters_copy(stream->codecpar, state.stream->codecpar);
    if (result >= 0)
        result = avformat_write_header(copy.output, nullptr);
    if (result < 0)
        return failed(QStringLiteral("cannot write the file header"), result);

    int64_t packets = 0;
    int64_t shift = 0;
    while ((result = av_read_frame(copy.input, copy.packet)) >= 0) {
        av_packet_rescale_ts(copy.packet, inputTimeBase, state.codec->time_base);
        if (packets == 0)
            shift = state.firstPts - copy.packet->dts;
        copy.packet->pts += shift;
        copy.packet->dts += shift;
        // Only the last packet's length is not told by the next one's start.
        if (++packets == state.packets)
            copy.packet->duration = state.lastEnd - copy.packet->pts;
        av_packet_rescale_ts(copy.packet, state.codec->time_base, stream->time_base);
        copy.packet->stream_index = stream->index;
        copy.packet->pos = -1;
        result = av_write_frame(copy.output, copy.packet);
        av_packet_unref(copy.packet);
        if (result < 0)
            return failed(QStringLiteral("writing the audio file failed"), result);
    }
    if (result != AVERROR_EOF)
        return failed(QStringLiteral("cannot read the audio file again"), result);
    if (packets != state.packets)
        return Result::failure(QStringLiteral("the audio file holds %1 of %2 packets").arg(packets).arg(state.packets));
    result = av_write_trailer(copy.output);
    if (result < 0)
        return failed(QStringLiteral("cannot finish the audio file"), result);
    avio_flush(copy.outputIo);
    if (copy.outputIo->error < 0)
        return failed(QStringLiteral("writing the audio file failed"), copy.outputIo->error);
    if (::fsync(copy.fd) != 0 && errno != EINVAL)
        return failed(QStringLiteral("cannot flush the audio file"), AVERROR(errno));
    const int fd = copy.fd;
    copy.fd = -1;
    if (::close(fd) != 0)
        return failed(QStringLiteral("cannot close the audio file"), AVERROR(errno));
    if (::rename(copy.path.constData(), QFile::encodeName(state.path).constData()) != 0)
        return failed(QStringLiteral("cannot put the plain file in place"), AVERROR(errno));
    copy.done = true;
    return Result::success();
}

} // namespace

Outcome<std::unique_ptr<AacFileWriter>> AacFileWriter::create(const QString& path, Settings settings)
{
    using Result = Outcome<std::unique_ptr<AacFileWriter>>;
    auto state = std::make_unique<State>();
    state->path = path;
    const QByteArray nativePath = QFile::encodeName(path);
    state->fd = ::open(nativePath.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (state->fd < 0)
        return Result::failure(QStringLiteral("cannot create %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    if (auto ready = setUp(*state, settings); !ready) {
        // Nothing half-made is left behind.
        state.reset();
        ::unlink(nativePath.constData());
        return Result::failure(ready.error());
    }
    return Result(std::unique_ptr<AacFileWriter>(new AacFileWriter(std::move(state))));
}

Outcome<> AacFileWriter::write(std::span<const float> samples)
{
    if (d->finished || d->failed)
        return Outcome<>::failure(QStringLiteral("the audio file is already closed"));
    d->samplesWritten += qint64(samples.size());
    const size_t frameSize = size_t(d->codec->frame_size);
    while (!samples.empty()) {
        if (d->pending.empty() && samples.size() >= frameSize) {
            // Whole frames go straight from the caller's buffer.
            if (auto encoded = d->encode(samples.data(), int(frameSize)); !encoded)
                return encoded;
            samples = samples.subspan(frameSize);
            continue;
        }
        const size_t take = std::min(frameSize - d->pending.size(), samples.size());
        d->pending.insert(d->pending.end(), samples.begin(), samples.begin() + take);
        samples = samples.subspan(take);
        if (d->pending.size() == frameSize) {
            if (auto encoded = d->encode(d->pending.data(), int(frameSize)); !encoded)
                return encoded;
            d->pending.clear();
        }
    }
    return Outcome<>::success();
}

Outcome<> AacFileWriter::finish()
{
    if (d->finished || d->failed)
        return Outcome<>::failure(QStringLiteral("the audio file is already closed"));
    d->finished = true;
    // A file without a single frame cannot be read back: an empty recording
    // becomes one frame of silence.
    if (d->nextPts == 0 && d->pending.empty())
        d->pending.assign(size_t(d->codec->frame_size), 0.0f);
    if (!d->pending.empty()) {
        // The encoder takes a short last frame; without that ability it gets
        // silence to fill the frame.
        if (!(d->codec->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME))
            d->pending.resize(size_t(d->codec->frame_size), 0.0f);
        if (auto encoded = d->encode(d->pending.data(), int(d->pending.size())); !encoded)
            return encoded;
        d->pending.clear();
    }
    int result = avcodec_send_frame(d->codec, nullptr);
    if (result < 0)
        return d->fail(QStringLiteral("AAC encoding failed"), result);
    if (auto drained = d->drainPackets(); !drained)
        return drained;
    result = av_write_trailer(d->format);
    if (result < 0)
        return d->fail(QStringLiteral("cannot finish the audio file"), result);
    avio_flush(d->io);
    if (d->io->error < 0)
        return d->fail(QStringLiteral("writing the audio file failed"), d->io->error);
    if (::fsync(d->fd) != 0 && errno != EINVAL)
        return Outcome<>::failure(QStringLiteral("cannot flush the audio file: ") + QString::fromLocal8Bit(std::strerror(errno)));
    // Without a plain copy the fragmented file, complete as it is, stays the
    // recording.
    if (const Outcome<> plain = replaceWithPlainCopy(*d); !plain)
        log(QStringLiteral("[AacFileWriter] The recording stays in fragments: ") + plain.error());
    const int fd = d->fd;
    d->fd = -1;
    if (::close(fd) != 0)
        return Outcome<>::failure(QStringLiteral("cannot close the audio file: ") + QString::fromLocal8Bit(std::strerror(errno)));
    return Outcome<>::success();
}

qint64 AacFileWriter::samplesWritten() const
{
    return d->samplesWritten;
}

const QString& AacFileWriter::path() const
{
    return d->path;
}

} // namespace parlen
