// The on-device Whisper service: the model store on a private folder,
// downloads from the loopback HTTP server, loads (with a slow fake loader for
// the time limit) and transcriptions through the real engine on a generated
// model, and the end of a live stream.
#include "transcription/GgmlLocalWhisperService.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/DictationControl.h"
#include "core/store/AppState.h"
#include "platform/MachineFacts.h"
#include "platform/SettingsStore.h"

#include "platform/whisper/TestModel.h"
#include "support/Coroutines.h"
#include "support/FakeHttpServer.h"
#include "support/InterfaceLanguage.h"
#include "support/LogCapture.h"
#include "support/LoopbackServiceEnvironment.h"
#include "support/QtPrinters.h"
#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <cmath>
#include <cstring>
#include <numbers>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

using namespace parlen;
using namespace std::chrono_literals;
using test::HttpResponse;

namespace {

const whisper_test::Ids ids;
const int kHello = 100, kWorld = 101, kAgain = 102;

// A small model that writes " Hello world again" whatever it hears.
const QByteArray& modelBytes()
{
    static const QByteArray bytes = [] {
        whisper_test::Dims dims;
        dims.audioLayers = 1;
        dims.textLayers = 2;
        whisper_test::ModelSpec spec = whisper_test::randomModel(dims, whisper_test::Storage::F16, 17);
        whisper_test::forceScript(spec,
                                  { ids.timestamp(0), kHello, kWorld, ids.timestamp(1.2), ids.timestamp(1.2), kAgain,
                                    ids.timestamp(2.0), ids.eot() },
                                  { { kHello, " Hello" }, { kWorld, " world" }, { kAgain, " again" } });
        const auto serialized = whisper_test::serialize(spec).bytes;
        return QByteArray(reinterpret_cast<const char*>(serialized.data()), qsizetype(serialized.size()));
    }();
    return bytes;
}

// A small model whose weights are stored in the form with the ggml type id `typeId`.
QByteArray modelStoredAs(int32_t typeId)
{
    whisper_test::Dims dims;
    dims.audioLayers = 1;
    dims.textLayers = 1;
    whisper_test::ModelSpec spec = whisper_test::randomModel(dims, whisper_test::Storage::F16, 3);
    whisper_test::Serialized serialized = whisper_test::serialize(spec);
    // A tensor header: dimension count, name length, type id.
    const std::size_t header = serialized.tensorOffsets.at("encoder.blocks.0.attn.query.weight");
    std::memcpy(serialized.bytes.data() + header + 8, &typeId, sizeof typeId);
    return QByteArray(reinterpret_cast<const char*>(serialized.bytes.data()), qsizetype(serialized.bytes.size()));
}

QByteArray sha1(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();
}

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Speech-like audio as a 16 kHz mono 16-bit WAV file.
QByteArray wavOfSeconds(double seconds)
{
    std::vector<int16_t> samples;
    for (int i = 0; i < int(seconds * 16000); ++i)
        samples.push_back(int16_t(8000 * std::sin(2 * std::numbers::pi * 220 * i / 16000.0) * std::sin(i / 3000.0)));
    const auto bytes = whisper_test::wavFile(samples, 16000, 1);
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
}

class CountingDictationControl : public DictationControl {
public:
    void requestStopDictation() override { ++stops; }
    int stops = 0;
};

// Reaches the streaming state that nothing in the program starts.
class StreamingService : public GgmlLocalWhisperService {
public:
    using GgmlLocalWhisperService::GgmlLocalWhisperService;
    void streamFor(std::vector<float> samples, QString shown)
    {
        m_audioBuffer = std::move(samples);
        m_streamingStartTime = Clock::shared().monotonic();
        setIsStreaming(true);
        setPartialText(shown);
    }
};

class LocalWhisperServiceTest : public ::testing::Test, protected test::LoopbackServiceEnvironment {
protected:
    QTemporaryDir folder;

    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(server.isListening());
        defaults.setValue(QString::fromLatin1(GgmlLocalWhisperService::repositoryKey), server.baseUrl().toString() + "/models");
        state.setLanguage(QStringLiteral("cs"));
    }

    QString models() const { return folder.filePath(QStringLiteral("models")); }

    // Serves the generated model as every size's file.
    GgmlLocalWhisperService::Options options()
    {
        GgmlLocalWhisperService::Options o;
        o.modelsDirectory = models();
        o.catalogue = [](WhisperModelSize size) {
            return GgmlLocalWhisperService::ModelFile { GgmlLocalWhisperService::modelFile(size).fileName, sha1(modelBytes()),
                                                        qint64(modelBytes().size()) };
        };
        return o;
    }

    void placeModel(WhisperModelSize size, const QString& folderName = {})
    {
        const QString name = folderName.isEmpty() ? size.rawValue() : folderName;
        ASSERT_TRUE(writeFile(models() + "/" + name + "/" + GgmlLocalWhisperService::modelFile(size).fileName, modelBytes()));
    }

    template <typename T>
    T finish(QCoro::Task<T> task, int timeoutMs = 20000)
    {
        auto result = test::launch(std::move(task));
        if (!test::waitUntil([&] { return result->has_value(); }, timeoutMs))
            throw std::runtime_error("did not finish");
        return std::move(**result);
    }
    void finish(QCoro::Task<> task, int timeoutMs = 20000)
    {
        auto done = test::launch(std::move(task));
        EXPECT_TRUE(test::waitUntil([&] { return *done; }, timeoutMs)) << "did not finish";
    }
};

} // namespace

// ---- the store ----

TEST_F(LocalWhisperServiceTest, FindsModelsByTheirFolderNamesAtAnyDepth)
{
    placeModel(WhisperModelSize::largev3turbo);
    placeModel(WhisperModelSize::small, QStringLiteral("nested/deeper/openai_whisper-small.en"));
    ASSERT_TRUE(writeFile(models() + "/whisper-tiny/ggml-tiny.bin", "x"));
    ASSERT_TRUE(writeFile(models() + "/openai_whisper-medium/ggml-medium.bin.part", "x")); // an unfinished download
    ASSERT_TRUE(writeFile(models() + "/openai_whisper-medium/config.json", "{}"));

    GgmlLocalWhisperService service(options());
    EXPECT_EQ(service.downloadedModels(), (QSet<WhisperModelSize> { WhisperModelSize::largev3turbo, WhisperModelSize::small }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Could not detect model size from: whisper-tiny")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Found model: ") + WhisperModelSize(WhisperModelSize::small).displayName()
                              + " at " + models() + "/nested/deeper/openai_whisper-small.en"));
    EXPECT_EQ(service.modelPath(WhisperModelSize::small), models() + "/nested/deeper/openai_whisper-small.en");
    EXPECT_EQ(service.modelPath(WhisperModelSize::medium), std::nullopt);
    // Short phrases take the smallest downloaded model.
    EXPECT_EQ(service.shortPhraseModelFile(), models() + "/nested/deeper/openai_whisper-small.en/ggml-small.bin");
    // The first size found became active and was stored.
    ASSERT_TRUE(service.activeModel());
    EXPECT_EQ(defaults.string(QStringLiteral("activeWhisperModel")), service.activeModel()->rawValue());

    for (const char* name : { "openai_whisper-large-v3-turbo", "x_LARGE_V3_TURBO", "Medium", "openai_whisper-small" })
        EXPECT_TRUE(GgmlLocalWhisperService::modelSize(QString::fromLatin1(name))) << name;
    EXPECT_EQ(GgmlLocalWhisperService::modelSize(QStringLiteral("large-v3_turbo-small")), WhisperModelSize::largev3turbo);
}

TEST_F(LocalWhisperServiceTest, RestoresAndRepairsTheActiveModel)
{
    const QString key = QStringLiteral("activeWhisperModel");
    {
        defaults.setValue(key, QStringLiteral("openai_whisper-huge"));
        GgmlLocalWhisperService service(options());
        EXPECT_EQ(service.activeModel(), std::nullopt);
        EXPECT_FALSE(defaults.contains(key)) << "a stored value that names no size is removed";
    }
    {
        placeModel(WhisperModelSize::small);
        defaults.setValue(key, QStringLiteral("openai_whisper-medium"));
        GgmlLocalWhisperService service(options());
        EXPECT_EQ(service.activeModel(), WhisperModelSize::small);
        EXPECT_EQ(defaults.string(key), QStringLiteral("openai_whisper-small"));

        // Nothing on disk any more: none, and the key goes.
        QDir(models() + "/openai_whisper-small").removeRecursively();
        service.refreshDownloadedModels();
        EXPECT_TRUE(service.downloadedModels().isEmpty());
        EXPECT_EQ(service.activeModel(), std::nullopt);
        EXPECT_FALSE(defaults.contains(key));
    }
    {
        // Without the models folder the scan leaves the active size alone.
        placeModel(WhisperModelSize::medium);
        defaults.setValue(key, QStringLiteral("openai_whisper-medium"));
        GgmlLocalWhisperService service(options());
        ASSERT_EQ(service.activeModel(), WhisperModelSize::medium);
        ASSERT_TRUE(QDir(models()).removeRecursively());
        service.refreshDownloadedModels();
        EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Models directory does not exist")));
        EXPECT_EQ(service.activeModel(), WhisperModelSize::medium);
    }
}

TEST_F(LocalWhisperServiceTest, ActivatesAndDeletesModels)
{
    placeModel(WhisperModelSize::small);
    placeModel(WhisperModelSize::medium);
    GgmlLocalWhisperService service(options());
    const WhisperModelSize first = *service.activeModel();
    const WhisperModelSize other = first == WhisperModelSize::small ? WhisperModelSize::medium : WhisperModelSize::small;

    service.activateModel(WhisperModelSize::largev3turbo);
    EXPECT_TRUE(logs.contains(QStringLiteral("Cannot activate model ") + WhisperModelSize(WhisperModelSize::largev3turbo).displayName()
                              + " - not downloaded"));
    service.activateModel(first);
    EXPECT_TRUE(logs.contains(QStringLiteral("Model ") + first.displayName() + " already active"));

    // Activation stores the choice and loads it in the background.
    service.activateModel(other);
    EXPECT_EQ(service.activeModel(), other);
    EXPECT_EQ(defaults.string(QStringLiteral("activeWhisperModel")), other.rawValue());
    ASSERT_TRUE(test::waitUntil([&] { return service.isWarmedUp(); }, 20000));
    EXPECT_EQ(service.loadedModel(), other);

    // Deleting the active, loaded size: unloaded, removed, the other one active.
    service.deleteModel(other);
    EXPECT_FALSE(service.isModelLoaded());
    EXPECT_FALSE(QFileInfo::exists(models() + "/" + other.rawValue()));
    EXPECT_EQ(service.downloadedModels(), QSet<WhisperModelSize> { first });
    EXPECT_EQ(service.activeModel(), first);

    // A size whose folder is gone still leaves the store.
    ASSERT_TRUE(QDir(models() + "/" + first.rawValue()).removeRecursively());
    service.deleteModel(first);
    EXPECT_TRUE(service.downloadedModels().isEmpty());
    EXPECT_EQ(service.shortPhraseModelFile(), std::nullopt);
    EXPECT_EQ(service.activeModel(), std::nullopt);
    EXPECT_FALSE(defaults.contains(QStringLiteral("activeWhisperModel")));
}

TEST(WhisperModelSizeTest, RecommendsBySpeedAndMemory)
{
    constexpr quint64 gib = 1ull << 30;
    struct Case {
        bool capable;
        quint64 memory;
        WhisperModelSize recommended;
        bool small, medium, turbo;
    };
    const Case cases[] = {
        { false, 7 * gib, WhisperModelSize::small, false, false, false },
        { false, 32 * gib, WhisperModelSize::small, true, false, false },
        { true, 4 * gib, WhisperModelSize::small, false, false, false },
        { true, 8 * gib, WhisperModelSize::medium, true, true, false },
        { true, 12 * gib - 1, WhisperModelSize::medium, true, true, false },
        { true, 12 * gib, WhisperModelSize::largev3turbo, true, true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.capable) + " " + std::to_string(c.memory));
        MachineFacts machine;
        machine.runsOnDeviceEnginesWell = c.capable;
        machine.physicalMemoryBytes = c.memory;
        EXPECT_EQ(WhisperModelSize::recommendedFor(machine), c.recommended);
        EXPECT_EQ(WhisperModelSize(WhisperModelSize::small).isRecommendedFor(machine), c.small);
        EXPECT_EQ(WhisperModelSize(WhisperModelSize::medium).isRecommendedFor(machine), c.medium);
        EXPECT_EQ(WhisperModelSize(WhisperModelSize::largev3turbo).isRecommendedFor(machine), c.turbo);
    }
}

// ---- downloads ----

TEST_F(LocalWhisperServiceTest, DownloadsVerifiesActivatesAndLoadsAModel)
{
    GgmlLocalWhisperService service(options());
    QList<double> progress;
    QObject::connect(&service, &LocalWhisperService::downloadProgressChanged, [&] { progress << service.downloadProgress(); });
    server.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, modelBytes() });

    finish(service.downloadModel(WhisperModelSize::small));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_EQ(server.requests().at(0).path(), QByteArray("/models/ggml-small.bin"));
    const QString file = models() + "/openai_whisper-small/ggml-small.bin";
    QFile downloaded(file);
    ASSERT_TRUE(downloaded.open(QIODevice::ReadOnly));
    EXPECT_EQ(downloaded.readAll(), modelBytes());
    EXPECT_FALSE(QFileInfo::exists(file + ".part"));

    ASSERT_GE(progress.size(), 3);
    EXPECT_EQ(progress.first(), 0.01);
    EXPECT_EQ(progress.at(1), 0.02);
    EXPECT_EQ(progress.last(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "progress went back";
    EXPECT_EQ(service.downloadedModels(), QSet<WhisperModelSize> { WhisperModelSize::small });
    EXPECT_EQ(service.downloadingModel(), std::nullopt);
    EXPECT_EQ(service.activeModel(), WhisperModelSize::small);
    EXPECT_EQ(service.errorMessage(), std::nullopt);
    // Then it is loaded and warmed up, without anyone waiting for it.
    ASSERT_TRUE(test::waitUntil([&] { return service.isWarmedUp(); }, 20000));
    EXPECT_TRUE(logs.contains(QStringLiteral(" preloaded and warmed up after download")));

    // A downloaded size is not fetched again.
    finish(service.downloadModel(WhisperModelSize::small));
    EXPECT_EQ(server.requestCount(), 1);
}

struct DownloadFailureCase {
    const char* name;
    std::function<void(test::FakeHttpServer&)> serve;
    LocalizedString message;
};

class LocalWhisperDownloadFailureTest : public LocalWhisperServiceTest,
                                        public ::testing::WithParamInterface<DownloadFailureCase> { };

TEST_P(LocalWhisperDownloadFailureTest, LeavesNoFileAndReportsWhy)
{
    GgmlLocalWhisperService service(options());
    GetParam().serve(server);
    finish(service.downloadModel(WhisperModelSize::medium));

    EXPECT_EQ(service.downloadingModel(), std::nullopt);
    EXPECT_EQ(service.downloadProgress(), 0.0);
    ASSERT_TRUE(service.errorMessage());
    const bool withStatus = GetParam().message == LocalizedString::whisperDownloadFailedServer;
    EXPECT_EQ(*service.errorMessage(), withStatus ? L(GetParam().message).arg(404) : L(GetParam().message));
    EXPECT_TRUE(service.downloadedModels().isEmpty());
    EXPECT_EQ(service.activeModel(), std::nullopt);
    EXPECT_TRUE(QDir(models() + "/openai_whisper-medium").entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Download failed: ")));

    // The next start clears the message.
    server.enqueue(HttpResponse::hold());
    auto next = test::launch(service.downloadModel(WhisperModelSize::medium));
    EXPECT_EQ(service.errorMessage(), std::nullopt);
    service.cancelDownload();
    ASSERT_TRUE(test::waitUntil([&] { return *next; }));
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, LocalWhisperDownloadFailureTest,
    ::testing::Values(
        DownloadFailureCase { "WrongDigest",
                              [](auto& s) {
                                  QByteArray other = modelBytes();
                                  other[1000] = char(other[1000] ^ 0x55);
                                  s.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, other });
                              },
                              LocalizedString::whisperDownloadFailedDamaged },
        DownloadFailureCase { "OneByteMoreThanPinned",
                              [](auto& s) {
                                  s.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, modelBytes() + QByteArray("x") });
                              },
                              LocalizedString::whisperDownloadFailedDamaged },
        DownloadFailureCase { "NotFound", [](auto& s) { s.enqueue(HttpResponse::text(404, "no such file")); },
                              LocalizedString::whisperDownloadFailedServer },
        DownloadFailureCase { "ServerStopsMidFile",
                              [](auto& s) {
                                  s.enqueue(HttpResponse::partial(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, modelBytes() },
                                                                  100000));
                                  QObject::connect(&s, &test::FakeHttpServer::requestReceived, &s, [&s] {
                                      QTimer::singleShot(100, &s, [&s] { s.closeAllConnections(); });
                                  });
                              },
                              LocalizedString::whisperDownloadFailedNetwork }),
    [](const auto& info) { return std::string(info.param.name); });

// A folder the model cannot be saved in. Root writes past permission bits:
// a folder is refused to it by the immutable flag, and a read-only or full
// disk is a small tmpfs of the test's own.
class UnwritableFolder {
public:
    enum class Kind { readOnlyDisk, refused, fullDisk };

    // `folder` exists; `kind` takes effect on it once `inside` (a folder in
    // it, when not empty) has been made. A refused `inside` is refused itself.
    UnwritableFolder(const QString& folder, Kind kind, const QString& inside = {})
    {
        const QByteArray path = QFile::encodeName(folder);
        const auto makeInside = [&] { return inside.isEmpty() || QDir(folder).mkpath(inside); };
        if (kind == Kind::refused) {
            if (!makeInside())
                return;
            m_refused = inside.isEmpty() ? folder : folder + u'/' + inside;
            m_immutable = setImmutable(true);
            // Without root (and so without the flag) the permission bits refuse.
            m_ready = m_immutable
                || (::geteuid() != 0 && QFile::setPermissions(m_refused, QFileDevice::ReadOwner | QFileDevice::ExeOwner));
            return;
        }
        const char* options = kind == Kind::fullDisk ? "size=4k" : "size=64k";
        if (::mount("tmpfs", path.constData(), "tmpfs", 0, options) != 0)
            return;
        m_mounted = path;
        m_ready = makeInside()
            && (kind != Kind::readOnlyDisk || ::mount(nullptr, path.constData(), nullptr, MS_REMOUNT | MS_RDONLY, options) == 0);
    }
    ~UnwritableFolder()
    {
        if (!m_mounted.isEmpty())
            ::umount2(m_mounted.constData(), MNT_DETACH);
        if (m_immutable)
            setImmutable(false);
        if (!m_refused.isEmpty())
            QFile::setPermissions(m_refused, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    UnwritableFolder(const UnwritableFolder&) = delete;
    UnwritableFolder& operator=(const UnwritableFolder&) = delete;

    bool ready() const { return m_ready; }

private:
    bool setImmutable(bool on) const
    {
        const int fd = ::open(QFile::encodeName(m_refused).constData(), O_RDONLY | O_DIRECTORY);
        if (fd < 0)
            return false;
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }

    QByteArray m_mounted;
    QString m_refused;
    bool m_immutable = false;
    bool m_ready = false;
};

struct UnsavedModelCase {
    const char* name;
    UnwritableFolder::Kind kind;
    bool sizeFolderExists; // the model's own folder is there: the transfer fails, not the making of the folder
    LocalizedString reason;
};

void PrintTo(const UnsavedModelCase& c, std::ostream* os)
{
    *os << c.name;
}

class LocalWhisperUnsavedModelTest : public LocalWhisperServiceTest, public ::testing::WithParamInterface<UnsavedModelCase> { };

// The message names what the system refused, as the language model's download does.
TEST_P(LocalWhisperUnsavedModelTest, TellsWhyTheModelCouldNotBeSaved)
{
    const UnsavedModelCase& c = GetParam();
    const QString sizeName = WhisperModelSize(WhisperModelSize::medium).rawValue();
    ASSERT_TRUE(QDir().mkpath(models()));
    const UnwritableFolder unwritable(models(), c.kind, c.sizeFolderExists ? sizeName : QString());
    if (!unwritable.ready())
        GTEST_SKIP() << "this user cannot make such a folder";
    server.setHandler([](const test::RecordedRequest&) {
        return std::optional(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, modelBytes() });
    });

    for (const AppLanguage language : { AppLanguage::english, AppLanguage::czech }) {
        test::ScopedInterfaceLanguage interfaceLanguage(language);
        GgmlLocalWhisperService service(options());
        finish(service.downloadModel(WhisperModelSize::medium));
        ASSERT_TRUE(service.errorMessage());
        EXPECT_EQ(*service.errorMessage(), L(LocalizedString::modelSaveFailed).arg(L(c.reason)));
        EXPECT_TRUE(service.downloadedModels().isEmpty());
        EXPECT_EQ(service.downloadingModel(), std::nullopt);
        EXPECT_TRUE(QDir(models() + "/" + sizeName).entryList(QDir::Files | QDir::Hidden).isEmpty());
    }
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Download failed: ")));
}

INSTANTIATE_TEST_SUITE_P(
    Downloads, LocalWhisperUnsavedModelTest,
    ::testing::Values(UnsavedModelCase { "ReadOnlyDisk", UnwritableFolder::Kind::readOnlyDisk, false, LocalizedString::fileReasonReadOnly },
                      UnsavedModelCase { "ReadOnlyDiskWithTheFolder", UnwritableFolder::Kind::readOnlyDisk, true,
                                         LocalizedString::fileReasonReadOnly },
                      UnsavedModelCase { "RefusedFolder", UnwritableFolder::Kind::refused, false, LocalizedString::fileReasonDenied },
                      UnsavedModelCase { "RefusedModelFolder", UnwritableFolder::Kind::refused, true, LocalizedString::fileReasonDenied },
                      UnsavedModelCase { "FullDisk", UnwritableFolder::Kind::fullDisk, false, LocalizedString::fileReasonDiskFull }),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LocalWhisperServiceTest, CancelEndsTheTransferAndAllowsANewDownload)
{
    GgmlLocalWhisperService service(options());
    server.enqueue(HttpResponse::partial(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, modelBytes() }, 50000));
    auto first = test::launch(service.downloadModel(WhisperModelSize::small));
    ASSERT_TRUE(server.waitForRequests(1));
    ASSERT_TRUE(test::waitUntil([&] { return service.downloadProgress() > 0.02; }));

    // While it runs, a second download is refused.
    finish(service.downloadModel(WhisperModelSize::medium));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Download already in progress")));
    EXPECT_EQ(server.requestCount(), 1);

    service.cancelDownload();
    EXPECT_EQ(service.downloadingModel(), std::nullopt);
    EXPECT_EQ(service.downloadProgress(), 0.0);
    ASSERT_TRUE(test::waitUntil([&] { return *first; })) << "the transfer goes on after a cancel";
    EXPECT_TRUE(QDir(models() + "/openai_whisper-small").entryList(QDir::Files | QDir::Hidden).isEmpty());
    EXPECT_TRUE(service.downloadedModels().isEmpty());
    EXPECT_EQ(service.errorMessage(), std::nullopt);

    // Nothing resumes the cancelled file: the next download fetches it whole.
    server.enqueue(HttpResponse { HttpResponse::Kind::respond, 200, {}, {}, modelBytes() });
    finish(service.downloadModel(WhisperModelSize::small));
    EXPECT_EQ(server.requests().at(1).header("range"), QByteArray());
    EXPECT_EQ(service.downloadedModels(), QSet<WhisperModelSize> { WhisperModelSize::small });
}

// ---- the engine ----

TEST_F(LocalWhisperServiceTest, ALoadThatTakesTooLongIsCancelledAtTheLimit)
{
    placeModel(WhisperModelSize::small);
    auto options = this->options();
    std::atomic<int> loads { 0 };
    options.loader = [&loads](const std::string&, const std::atomic<bool>* cancel)
        -> whisper::Expected<std::shared_ptr<const whisper::Model>> {
        ++loads;
        // A load that only ends when cancelled (or after a generous guard).
        for (int i = 0; i < 2000 && !cancel->load(); ++i)
            std::this_thread::sleep_for(5ms);
        return whisper::Error { whisper::ErrorCode::Cancelled, "model loading was cancelled" };
    };
    GgmlLocalWhisperService service(options);

    auto first = test::launch(service.loadModel(WhisperModelSize::small, true));
    auto second = test::launch(service.loadModel(WhisperModelSize::small, true));
    auto third = test::launch(service.loadModel(WhisperModelSize::small, true));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Model loading already in progress, waiting...")));
    ASSERT_TRUE(test::waitUntil([&] { return loads == 1; }));
    clock.advance(59s);
    QCoreApplication::processEvents();
    EXPECT_FALSE(first->has_value());
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return first->has_value() && second->has_value() && third->has_value(); }, 5000));
    const QString expected = QStringLiteral("Nepodařilo se načíst model: Načítání trvalo déle než 60 s.");
    EXPECT_EQ((*first)->error(), expected);
    EXPECT_EQ((*second)->error(), expected) << "the waiting caller gets the same error";
    EXPECT_EQ((*third)->error(), expected) << "and so does every other one";
    EXPECT_EQ(loads, 1);
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] ⚠️ Model loading timed out after 60s")));
    EXPECT_FALSE(service.isModelLoaded());
}

TEST_F(LocalWhisperServiceTest, MissingTruncatedOrForeignFilesFailToLoadWithTheirTexts)
{
    GgmlLocalWhisperService service(options());
    Outcome<> missing = finish(service.loadModel(WhisperModelSize::medium, true));
    EXPECT_EQ(missing.error(), QStringLiteral("Nepodařilo se načíst model: ") + LocalWhisperService::modelNotLoadedDescription());

    const QString unusable = QStringLiteral("Nepodařilo se načíst model: ") + L(LocalizedString::whisperModelFileUnusable);
    for (const QByteArray& bytes : { modelBytes().left(modelBytes().size() / 2), QByteArray("<!DOCTYPE html><html>Not found</html>"),
                                     QByteArray() }) {
        ASSERT_TRUE(writeFile(models() + "/openai_whisper-small/ggml-small.bin", bytes));
        service.refreshDownloadedModels();
        const Outcome<> loaded = finish(service.loadModel(WhisperModelSize::small, true));
        EXPECT_EQ(loaded.error(), unusable);
        EXPECT_FALSE(service.isModelLoaded());
    }

    // A deleted file: the load's error; without an active size: not loaded.
    ASSERT_TRUE(QFile::remove(models() + "/openai_whisper-small/ggml-small.bin"));
    auto transcribed = finish(service.transcribe(QUrl::fromLocalFile(folder.filePath("none.wav"))));
    EXPECT_EQ(transcribed.error(), QStringLiteral("Nepodařilo se načíst model: ") + LocalWhisperService::modelNotLoadedDescription());
    service.deleteModel(WhisperModelSize::small);
    ASSERT_EQ(service.activeModel(), std::nullopt);
    transcribed = finish(service.transcribe(QUrl::fromLocalFile(folder.filePath("none.wav"))));
    EXPECT_EQ(transcribed.error(), LocalWhisperService::modelNotLoadedDescription());
}

TEST_F(LocalWhisperServiceTest, AModelInAFormTheEngineCannotReadIsNamedInTheInterfaceLanguage)
{
    struct Language {
        AppLanguage language;
        const char* loadFailed;
        const char* readableForms;
    };
    const Language languages[] = {
        { AppLanguage::czech, "Nepodařilo se načíst model: ", "f16, q8_0, q5_0 a q5_1" },
        { AppLanguage::english, "Couldn't load the model: ", "f16, q8_0, q5_0 and q5_1" },
    };
    const std::pair<int32_t, const char*> forms[] = { { 2, "q4_0" }, { 3, "q4_1" }, { 12, "q4_K" }, { 14, "q6_K" } };
    GgmlLocalWhisperService service(options());
    for (const Language& l : languages) {
        test::ScopedInterfaceLanguage language(l.language);
        for (const auto& [typeId, form] : forms) {
            SCOPED_TRACE(form);
            ASSERT_TRUE(writeFile(models() + "/openai_whisper-small/ggml-small.bin", modelStoredAs(typeId)));
            service.refreshDownloadedModels();
            const Outcome<> loaded = finish(service.loadModel(WhisperModelSize::small, true));
            ASSERT_FALSE(loaded);
            EXPECT_EQ(loaded.error(),
                      QString::fromUtf8(l.loadFailed) + L(LocalizedString::whisperModelFormUnsupported).arg(QLatin1String(form)));
            EXPECT_TRUE(loaded.error().contains(QString::fromUtf8(l.readableForms))) << loaded.error().toStdString();
            EXPECT_FALSE(loaded.error().contains(L(LocalizedString::whisperModelFileUnusable))) << "not called damaged";
        }
    }
}

// A model file missing at the start, or deleted after it, is told in the
// interface language, as the load's other failures are.
TEST_F(LocalWhisperServiceTest, AMissingModelIsToldInTheInterfaceLanguage)
{
    struct Language {
        AppLanguage language;
        const char* text;
    };
    const Language languages[] = {
        { AppLanguage::czech, "Nepodařilo se načíst model: Whisper model není načtený. Stáhněte ho v Nastavení → Offline režim." },
        { AppLanguage::english, "Couldn't load the model: The Whisper model isn't loaded. Download it in Settings → Offline Mode." },
        { AppLanguage::slovak, "Model sa nepodarilo načítať: Model Whisper nie je načítaný. Stiahnite ho v Nastaveniach → Režim offline." },
    };
    for (const Language& l : languages) {
        SCOPED_TRACE(appLanguageCode(l.language).toStdString());
        test::ScopedInterfaceLanguage language(l.language);
        GgmlLocalWhisperService service(options());
        EXPECT_EQ(finish(service.loadModel(WhisperModelSize::medium, true)).error(), QString::fromUtf8(l.text));

        // Deleted after the start: a transcription with the active model fails the same way.
        placeModel(WhisperModelSize::small);
        service.refreshDownloadedModels();
        ASSERT_EQ(service.activeModel(), WhisperModelSize::small);
        ASSERT_TRUE(QFile::remove(models() + "/openai_whisper-small/ggml-small.bin"));
        EXPECT_EQ(finish(service.transcribe(QUrl::fromLocalFile(folder.filePath("none.wav")))).error(), QString::fromUtf8(l.text));
    }
}

TEST_F(LocalWhisperServiceTest, TranscribesARecordingWithTheActiveModel)
{
    placeModel(WhisperModelSize::small);
    GgmlLocalWhisperService service(options());
    const QString recording = folder.filePath(QStringLiteral("dictation.wav"));
    ASSERT_TRUE(writeFile(recording, wavOfSeconds(3.0)));
    QList<bool> transcribing;
    QObject::connect(&service, &LocalWhisperService::isTranscribingChanged, [&] { transcribing << service.isTranscribing(); });

    // Not loaded yet: the call loads (and warms up) the active model first.
    const auto result = finish(service.transcribe(QUrl::fromLocalFile(recording)));
    ASSERT_TRUE(result) << result.error().toStdString();
    // Segments are joined with a space and keep their own leading one.
    EXPECT_EQ(result.value().text, QStringLiteral("Hello world  again"));
    EXPECT_EQ(result.value().language, QStringLiteral("cs"));
    EXPECT_TRUE(service.isWarmedUp());
    EXPECT_EQ(transcribing, (QList<bool> { true, false }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Starting transcription with explicit language: cs (instead of auto-detect)")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] Raw results: 2 segments")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] 🔥 Model warm-up completed in ")));

    // Loading the loaded size again only says so.
    logs.clear();
    EXPECT_TRUE(finish(service.loadModel(WhisperModelSize::small, true)));
    EXPECT_TRUE(logs.contains(QStringLiteral(" already loaded")));
    EXPECT_FALSE(logs.contains(QStringLiteral("warm-up")));

    // Unloading while a transcription runs is safe: the call keeps its engine.
    auto running = test::launch(service.transcribe(QUrl::fromLocalFile(recording)));
    service.unloadModel();
    ASSERT_TRUE(test::waitUntil([&] { return running->has_value(); }, 20000));
    EXPECT_TRUE(**running);

    // A file that is not audio.
    ASSERT_TRUE(finish(service.loadModel(WhisperModelSize::small, false)));
    ASSERT_TRUE(writeFile(recording, "not audio at all"));
    const auto broken = finish(service.transcribe(QUrl::fromLocalFile(recording)));
    EXPECT_EQ(broken.error(), QStringLiteral("Chyba přepisu: ") + L(LocalizedString::whisperRecordingUnreadable));
    EXPECT_FALSE(service.isTranscribing());
}

TEST_F(LocalWhisperServiceTest, LanguageAndSilentWarmUpFile)
{
    const struct {
        const char* setting;
        const char* code;
    } languages[] = { { "cs", "cs" }, { "sk", "sk" }, { "en", "en" }, { "EN-GB", "en" }, { "en-us", "en" }, { "de", "cs" } };
    for (const auto& l : languages) {
        state.setLanguage(QString::fromLatin1(l.setting));
        EXPECT_EQ(GgmlLocalWhisperService::whisperLanguageCode(), QString::fromLatin1(l.code)) << l.setting;
    }

    const Outcome<QString> wav = GgmlLocalWhisperService::makeSilentWAV(0.5);
    ASSERT_TRUE(wav) << wav.error().toStdString();
    EXPECT_TRUE(QFileInfo(wav.value()).fileName().startsWith(QStringLiteral("warmup_")));
    QFile file(wav.value());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes.size(), 44 + 16000);
    const QByteArray header = QByteArray::fromHex("52494646" "a43e0000" "57415645" "666d7420" "10000000" "0100" "0100"
                                                  "803e0000" "007d0000" "0200" "1000" "64617461" "803e0000");
    EXPECT_EQ(bytes.left(44), header);
    EXPECT_EQ(bytes.mid(44), QByteArray(16000, '\0'));
    QFile::remove(wav.value());

    const whisper::DecodeOptions options = GgmlLocalWhisperService::decodeOptions(QStringLiteral("sk"));
    EXPECT_EQ(options.language, "sk");
    EXPECT_EQ(options.task, whisper::Task::Transcribe);
    EXPECT_EQ(options.temperatureFallbackCount, 5);
    EXPECT_EQ(options.sampleLength, 224);
    EXPECT_EQ(options.topK, 5);
    EXPECT_FALSE(options.withoutTimestamps);
    EXPECT_EQ(options.compressionRatioThreshold, 2.4f);
    EXPECT_EQ(options.noSpeechThreshold, 0.6f);
}

// ---- the end of a live stream ----

TEST_F(LocalWhisperServiceTest, AStopWithoutAStreamReturnsTheShownText)
{
    GgmlLocalWhisperService service(options());
    service.setPartialText(QStringLiteral("  rozepsaný text "));
    EXPECT_EQ(finish(service.stopStreaming()), QStringLiteral("  rozepsaný text "));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] ⚠️ stopStreaming called but not streaming")));
}

TEST_F(LocalWhisperServiceTest, StopTranscribesTheBufferCleansItAndRevealsIt)
{
    placeModel(WhisperModelSize::small);
    StreamingService service(options());
    ASSERT_TRUE(finish(service.loadModel(WhisperModelSize::small, false)));
    std::vector<float> samples(80000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * double(i) / 16000));
    service.streamFor(samples, QStringLiteral("Hello"));
    QStringList shown;
    QObject::connect(&service, &LocalWhisperService::partialTextChanged, [&] { shown << service.partialText(); });

    auto stopped = test::launch(service.stopStreaming());
    EXPECT_FALSE(service.isStreaming());
    // The half-second wind-down, then the transcription in real time, then the reveal.
    ASSERT_TRUE(test::waitUntil([&] {
        clock.advance(100ms);
        return logs.contains(QStringLiteral("[FINAL]"));
    }));
    ASSERT_TRUE(test::waitUntil([&] { return logs.contains(QStringLiteral("Buffer transcription completed in")); }, 20000));
    ASSERT_TRUE(test::waitUntil([&] {
        clock.advance(20ms);
        return stopped->has_value();
    }));
    EXPECT_EQ(**stopped, QStringLiteral("Hello world again"));
    EXPECT_TRUE(logs.contains(QStringLiteral("80000 samples, ~5.00s audio")));
    EXPECT_TRUE(logs.contains(QStringLiteral("80000 samples (5.0s audio) [FINAL]")));
    // " world again" appears character by character.
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_EQ(shown.first(), QStringLiteral("Hello "));
    EXPECT_EQ(shown.last(), QStringLiteral("Hello world again"));
    EXPECT_EQ(shown.size(), 12);
    EXPECT_FALSE(service.isFinalizingTranscription());
}

TEST_F(LocalWhisperServiceTest, AFinalTranscriptionBeyondTheLimitFallsBackToTheShownText)
{
    placeModel(WhisperModelSize::small);
    StreamingService service(options());
    ASSERT_TRUE(finish(service.loadModel(WhisperModelSize::small, false)));
    // Ten minutes of sound: twenty windows, far longer than the test takes to pass the limit.
    std::vector<float> samples(16000 * 600);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(2 * std::numbers::pi * 220 * double(i) / 16000));
    service.streamFor(samples, QStringLiteral("Dobrý den"));

    auto stopped = test::launch(service.stopStreaming());
    ASSERT_TRUE(test::waitUntil([&] {
        clock.advance(100ms);
        return logs.contains(QStringLiteral("[FINAL]"));
    }));
    clock.advance(5s);
    ASSERT_TRUE(test::waitUntil([&] { return stopped->has_value(); }, 20000));
    EXPECT_EQ(**stopped, QStringLiteral("Dobrý den"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[LocalWhisperService] ⚠️ Final transcription timeout or failed, using partialText")));
}

TEST(LocalWhisperStreamText, BlankMarkersAndTheCharacterLimit)
{
    EXPECT_EQ(GgmlLocalWhisperService::removingBlankMarkers(QStringLiteral("Dobrý den... [Music] jak se máte")),
              QStringLiteral("Dobrý den jak se máte"));
    EXPECT_EQ(GgmlLocalWhisperService::removingBlankMarkers(QStringLiteral("[BLANK_AUDIO]")), QString());
    EXPECT_EQ(GgmlLocalWhisperService::removingBlankMarkers(QStringLiteral(" (silence) ")), QString());
    EXPECT_EQ(GgmlLocalWhisperService::removingBlankMarkers(QStringLiteral("a [mUsIc]  [Inaudible] b")), QStringLiteral("a b"));

    CountingDictationControl control;
    ScopedInstall<DictationControl> install(control);
    NullLocalWhisperService service;
    service.setPartialText(QString(9999, QLatin1Char('a')));
    EXPECT_EQ(control.stops, 0);
    service.setPartialText(QString(10003, QLatin1Char('b')));
    EXPECT_EQ(service.partialText(), QString(10000, QLatin1Char('b')));
    EXPECT_EQ(control.stops, 1);
}
