#include "base/Log.h"

#include "base/Clock.h"
#include "base/Files.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLocale>
#include <QSysInfo>
#include <QTextBoundaryFinder>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>
#include <fcntl.h>
#include <unistd.h>

#ifndef PARLEN_VERSION
#define PARLEN_VERSION ""
#endif
#ifndef PARLEN_BUILD_NUMBER
#define PARLEN_BUILD_NUMBER ""
#endif

namespace parlen {

namespace {
const char* const kCategoryNames[] = { "GENERAL", "DICTATION", "RECORDING", "TRANSCRIPTION", "PROCESSING",
                                       "HOTKEY",  "PERMISSIONS", "DOWNLOAD", "LLM", "WHISPER", "ERROR", "UI", "NETWORK" };

const QString& rule()
{
    static const QString r(80, QLatin1Char('='));
    return r;
}

int graphemeCount(const QString& text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

QDateTime localNow()
{
    return Clock::shared().now().toLocalTime();
}

// The offset from UTC of the local time at `msecs`. Converting to local time
// asks the C library, which looks at /etc/localtime again on every call; a
// burst of lines (one per replaced phrase) paid for that each time. The
// offset is looked up once a minute (zone changes fall on whole minutes).
int utcOffsetAt(qint64 msecs)
{
    static std::mutex mutex;
    static qint64 cachedMinute = std::numeric_limits<qint64>::min();
    static int cachedOffset = 0;
    const qint64 minute = msecs >= 0 ? msecs / 60000 : (msecs - 59999) / 60000;
    std::lock_guard lock(mutex);
    if (minute != cachedMinute) {
        cachedOffset = QDateTime::fromMSecsSinceEpoch(msecs, Qt::LocalTime).offsetFromUtc();
        cachedMinute = minute;
    }
    return cachedOffset;
}

// The local time of day at `msecs`, in milliseconds since midnight.
int localMSecsOfDay(qint64 msecs)
{
    constexpr qint64 day = 86'400'000;
    const qint64 local = msecs + qint64(utcOffsetAt(msecs)) * 1000;
    return int(((local % day) + day) % day);
}

// `value` with `digits` digits (at most three), leading zeros included.
void appendDigits(QString& text, int value, int digits)
{
    char buffer[3];
    for (int i = digits - 1; i >= 0; --i) {
        buffer[i] = char('0' + value % 10);
        value /= 10;
    }
    text += QLatin1String(buffer, digits);
}

// "[HH:mm:ss.zzz] [CATEGORY] message".
QString lineAt(int msecsOfDay, const QString& message, std::optional<LogCategory> category)
{
    QString line;
    line.reserve(message.size() + 32);
    line += QLatin1Char('[');
    appendDigits(line, msecsOfDay / 3'600'000, 2);
    line += QLatin1Char(':');
    appendDigits(line, msecsOfDay / 60'000 % 60, 2);
    line += QLatin1Char(':');
    appendDigits(line, msecsOfDay / 1000 % 60, 2);
    line += QLatin1Char('.');
    appendDigits(line, msecsOfDay % 1000, 3);
    line += QStringLiteral("] ");
    if (category) {
        line += QLatin1Char('[');
        line += QLatin1String(kCategoryNames[static_cast<int>(*category)]);
        line += QStringLiteral("] ");
    }
    line += message;
    return line;
}

QString utcDescription(const QDateTime& when)
{
    return when.toUTC().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" +0000");
}

std::mutex& stdoutMutex()
{
    static std::mutex m;
    return m;
}

// `bytes` are whole lines, each with its line feed.
void printLines(const QByteArray& bytes)
{
    std::lock_guard lock(stdoutMutex());
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void printLine(const QString& text)
{
    printLines(text.toUtf8() + '\n');
}

// How long a count of repeated lines waits for more of them before it is written.
constexpr std::chrono::milliseconds repeatWait { 500 };

// How long the writer rests after writing, gathering the next lines.
constexpr std::chrono::milliseconds batchRest { 2 };

// Lines are written out in pieces of about this size.
constexpr qsizetype writeOutBytes = 65536;

} // namespace

QString logCategoryRawValue(LogCategory category)
{
    return QString::fromLatin1(kCategoryNames[static_cast<int>(category)]);
}

std::optional<LogCategory> logCategoryFromRawValue(const QString& raw)
{
    for (int i = 0; i < int(std::size(kCategoryNames)); ++i)
        if (raw == QLatin1String(kCategoryNames[i]))
            return static_cast<LogCategory>(i);
    return std::nullopt;
}

void log(const QString& message, std::optional<LogCategory> category)
{
    FileLogger::shared().log(message, category);
}

struct FileLogger::LogFile {
    int fd = -1; // -1 until the worker has opened it, or when that failed
    QString path;
    ~LogFile()
    {
        if (fd >= 0)
            ::close(fd);
    }
    void write(const QByteArray& bytes) const
    {
        // A failed write is dropped: logging never fails towards the caller.
        if (fd >= 0)
            files::writeAll(fd, bytes.constData(), bytes.size());
    }
};

QString FileLogger::defaultDirectory()
{
    return files::appStateDirectory() + QStringLiteral("/logs");
}

FileLogger::FileLogger(QString directory) : m_directory(std::move(directory))
{
    files::ensurePrivateDirectory(m_directory);
    pruneOldLogs();
    m_worker = std::thread([this] { run(); });
}

FileLogger::~FileLogger()
{
    {
        std::lock_guard lock(m_queueMutex);
        m_stopping = true;
    }
    m_workArrived.notify_all();
    if (m_worker.joinable())
        m_worker.join();
}

void FileLogger::enqueue(std::function<void()> job)
{
    Work work;
    work.job = std::move(job);
    const std::deque<Work> spent = enqueueLocked(std::move(work));
}

std::deque<FileLogger::Work> FileLogger::enqueueLocked(Work work)
{
    std::deque<Work> spent;
    std::lock_guard lock(m_queueMutex);
    m_queue.push_back(std::move(work));
    spent.swap(m_spent);
    // Waking the writer is a system call: only when it sleeps.
    if (m_writerWaits) {
        m_writerWaits = false;
        m_workArrived.notify_one();
    }
    return spent;
}

void FileLogger::run()
{
    std::unique_lock lock(m_queueMutex);
    for (;;) {
        if (m_queue.empty() && !m_stopping) {
            const auto hasWork = [this] { return m_stopping || !m_queue.empty(); };
            m_writerWaits = true;
            // A count of repeats waits for more of them only so long.
            if (m_repeats > 0)
                m_workArrived.wait_until(lock, m_repeatsSince + repeatWait, hasWork);
            else
                m_workArrived.wait(lock, hasWork);
            m_writerWaits = false;
        }
        if (m_queue.empty()) {
            // Stopping, or a count that waited long enough.
            lock.unlock();
            writeRepeats();
            writeOut();
            lock.lock();
            if (m_stopping && m_queue.empty())
                return;
            continue;
        }
        std::deque<Work> batch;
        batch.swap(m_queue);
        m_busy = true;
        lock.unlock();
        for (Work& work : batch) {
            if (!work.job) {
                writeLine(work);
                work.file.reset(); // a closed file is let go of here
                continue;
            }
            // What came before it is out first: a file's closing block
            // follows its lines, a notice the lines before it.
            writeRepeats();
            writeOut();
            m_lastLine.reset();
            work.job();
            work.job = nullptr;
        }
        // While repeats keep coming, their count is written now and then.
        if (m_repeats > 0 && std::chrono::steady_clock::now() - m_repeatsSince >= repeatWait)
            writeRepeats();
        writeOut();
        lock.lock();
        // The lines go back to be freed by whoever logs next: memory freed by
        // another thread than the one that took it costs the taker a lock.
        if (m_spent.empty())
            m_spent.swap(batch);
        m_busy = false;
        m_queueChanged.notify_all();
        // Lines that come while the writer rests gather without waking it (a
        // wake-up is a system call on the caller's side): a flood is written
        // a batch at a time, a single line at once.
        if (!m_stopping && m_queue.empty()) {
            lock.unlock();
            batch.clear();
            std::this_thread::sleep_for(batchRest);
            lock.lock();
        } else if (!batch.empty()) {
            lock.unlock();
            batch.clear();
            lock.lock();
        }
    }
}

void FileLogger::writeLine(const Work& line)
{
    // Repeats are counted while they are the same line going to the same places.
    if (m_lastLine && line.message == m_lastLine->message && line.category == m_lastLine->category
        && line.file == m_lastLine->file && line.print == m_lastLine->print) {
        if (m_repeats++ == 0)
            m_repeatsSince = std::chrono::steady_clock::now();
        m_lastRepeatMSecs = line.msecsSinceEpoch;
        return;
    }
    writeRepeats();
    emitLine(line.msecsSinceEpoch, line.message, line);
    m_lastLine = line;
}

void FileLogger::writeRepeats()
{
    if (m_repeats == 0)
        return;
    // One repeat is written as itself, as it would have been.
    const Work& line = *m_lastLine;
    emitLine(m_lastRepeatMSecs,
             m_repeats == 1 ? line.message : line.message + QStringLiteral(" (repeated %1 times)").arg(m_repeats), line);
    m_repeats = 0;
    m_lastLine.reset();
}

void FileLogger::emitLine(qint64 msecsSinceEpoch, const QString& message, const Work& line)
{
    QByteArray bytes = lineAt(localMSecsOfDay(msecsSinceEpoch), message, line.category).toUtf8();
    bytes += '\n';
    if (line.print)
        m_printBuffer += bytes;
    if (line.file) {
        if (m_bufferFile != line.file) {
            if (m_bufferFile)
                m_bufferFile->write(m_fileBuffer);
            m_fileBuffer.truncate(0);
            m_bufferFile = line.file;
        }
        m_fileBuffer += bytes;
    }
    if (m_printBuffer.size() >= writeOutBytes || m_fileBuffer.size() >= writeOutBytes)
        writeOut();
}

void FileLogger::writeOut()
{
    if (!m_printBuffer.isEmpty()) {
        printLines(m_printBuffer);
        m_printBuffer.truncate(0);
    }
    if (m_bufferFile && !m_fileBuffer.isEmpty())
        m_bufferFile->write(m_fileBuffer);
    m_fileBuffer.truncate(0);
    m_bufferFile.reset();
}

void FileLogger::flush()
{
    // An empty job: whatever is counted or gathered before it is written first.
    enqueue([] {});
    std::unique_lock lock(m_queueMutex);
    m_queueChanged.wait(lock, [this] { return m_queue.empty() && !m_busy; });
}

QString FileLogger::formatLine(const QDateTime& localNow, const QString& message, std::optional<LogCategory> category)
{
    return lineAt(localNow.time().msecsSinceStartOfDay(), message, category);
}

void FileLogger::log(const QString& message, std::optional<LogCategory> category)
{
    // The caller takes the time and hands the line over; the writer does the rest.
    const qint64 msecs = Clock::shared().nowMSecsSinceEpoch();
    std::vector<std::function<void(const QString&)>> observers;
    // Freed once the lock is let go, not while other threads wait to log.
    std::deque<Work> spent;
    {
        std::lock_guard lock(m_mutex);
        // Handed over under the lock: a line keeps its place among the
        // switches of the file and of the printing.
        std::shared_ptr<LogFile> file = m_enabled ? m_file : nullptr;
        if (m_print || file) {
            Work line;
            line.msecsSinceEpoch = msecs;
            line.message = message;
            line.category = category;
            line.file = std::move(file);
            line.print = m_print;
            spent = enqueueLocked(std::move(line));
        }
        for (auto& [id, observer] : m_observers)
            observers.push_back(observer);
    }
    if (observers.empty())
        return;
    const QString line = lineAt(localMSecsOfDay(msecs), message, category);
    for (auto& observer : observers)
        observer(line);
}

bool FileLogger::isEnabled() const
{
    std::lock_guard lock(m_mutex);
    return m_enabled;
}

void FileLogger::setEnabled(bool enabled)
{
    // Queued under the lock, so the worker sees openings and closings in the
    // order the switch was flipped.
    std::lock_guard lock(m_mutex);
    if (m_enabled == enabled)
        return;
    m_enabled = enabled;
    if (enabled) {
        // The file object is current at once: lines logged before the worker
        // has opened it are queued for it, behind the opening.
        auto file = std::make_shared<LogFile>();
        m_file = file;
        enqueue([this, file] { startNewLogFile(file); });
    } else if (m_file) {
        // Detached now, so a later switch-on never closes its own new file.
        std::shared_ptr<LogFile> file = std::move(m_file);
        m_file.reset();
        enqueue([this, file] { closeLogFile(file); });
    }
}

QString FileLogger::versionString()
{
    const QString v = QStringLiteral(PARLEN_VERSION);
    return v.isEmpty() ? QStringLiteral("?") : v;
}

QString FileLogger::buildString()
{
    const QString b = QStringLiteral(PARLEN_BUILD_NUMBER);
    return b.isEmpty() ? QStringLiteral("?") : b;
}

QString FileLogger::operatingSystemString()
{
    return QStringLiteral("%1 (kernel %2)").arg(QSysInfo::prettyProductName(), QSysInfo::kernelVersion());
}

void FileLogger::startNewLogFile(const std::shared_ptr<LogFile>& file)
{
    files::ensurePrivateDirectory(m_directory);
    const QDateTime now = localNow();
    const QString stem = QStringLiteral("parlen_log_") + now.toString(QStringLiteral("yyyy-MM-dd_HH-mm-ss"));
    // A second file in the same second gets a suffix instead of emptying the first.
    QString path;
    int fd = -1;
    for (int attempt = 1; attempt < 1000 && fd < 0; ++attempt) {
        path = m_directory + QLatin1Char('/') + stem
            + (attempt == 1 ? QString() : QStringLiteral("_%1").arg(attempt)) + QStringLiteral(".txt");
        fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_APPEND, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    file->fd = fd;
    file->path = fd >= 0 ? path : QString();
    {
        std::lock_guard lock(m_mutex);
        if (m_file == file) {
            m_currentLogFile = path;
            if (fd < 0)
                m_file.reset();
        }
    }
    if (fd >= 0) {
        QString header;
        header += rule() + QLatin1Char('\n');
        header += QStringLiteral("=== PARLEN LOG FILE ===\n");
        header += rule() + QLatin1Char('\n');
        header += QStringLiteral("Started:  ") + utcDescription(Clock::shared().now()) + QLatin1Char('\n');
        header += QStringLiteral("Version:  %1 (Build %2)\n").arg(versionString(), buildString());
        // The operating-system line names the system it runs on, aligned with the lines above.
        header += QStringLiteral("Linux:    ") + operatingSystemString() + QLatin1Char('\n');
        header += rule() + QLatin1Char('\n');
        file->write(header.toUtf8());
    }
    std::lock_guard lock(m_mutex);
    if (m_print)
        printLine(QStringLiteral("[FileLogger] Started new log file: ") + QFileInfo(path).fileName());
}

void FileLogger::closeLogFile(std::shared_ptr<LogFile> file)
{
    const QString current = file->path;
    {
        std::lock_guard lock(m_mutex);
        if (m_currentLogFile == current)
            m_currentLogFile.clear();
    }
    if (file->fd < 0)
        return;
    const QString closing = QLatin1Char('\n') + rule() + QStringLiteral("\n=== LOG ENDED ===\n=== Time: ")
        + utcDescription(Clock::shared().now()) + QStringLiteral(" ===\n") + rule();
    file->write(closing.toUtf8());
    file.reset(); // writes already queued keep their own reference and finish first
    std::lock_guard lock(m_mutex);
    if (m_print && !current.isEmpty())
        printLine(QStringLiteral("[FileLogger] Closed log file: ") + QFileInfo(current).fileName());
}

QString FileLogger::currentLogFile() const
{
    std::lock_guard lock(m_mutex);
    return m_currentLogFile;
}

QString FileLogger::sessionStartMessage(const QDateTime& now)
{
    return QLatin1Char('\n') + rule() + QStringLiteral("\n=== NEW DICTATION SESSION ===\n=== Started: ")
        + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" ===\n") + rule();
}

QString FileLogger::sessionEndMessage(const QDateTime& now, bool success, const std::optional<QString>& transcription,
                                      const std::optional<QString>& error)
{
    QString message = QLatin1Char('\n') + rule() + QStringLiteral("\n=== SESSION ENDED ===\n=== Time: ")
        + now.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")) + QStringLiteral(" ===\n=== Status: ");
    message += success ? QStringLiteral("SUCCESS ✓") : QStringLiteral("FAILED ✗");
    message += QStringLiteral(" ===");
    if (transcription)
        message += QStringLiteral("\n=== Transcription: %1 chars ===").arg(graphemeCount(*transcription));
    if (error)
        message += QStringLiteral("\n=== Error: ") + *error + QStringLiteral(" ===");
    message += QLatin1Char('\n') + rule() + QLatin1Char('\n');
    return message;
}

void FileLogger::startSession()
{
    log(sessionStartMessage(localNow()), LogCategory::dictation);
}

void FileLogger::endSession(bool success, const std::optional<QString>& transcription, const std::optional<QString>& error)
{
    log(sessionEndMessage(localNow(), success, transcription, error), LogCategory::dictation);
}

void FileLogger::clearAllLogs()
{
    std::shared_ptr<LogFile> fresh;
    {
        std::lock_guard lock(m_mutex);
        if (m_enabled) {
            // The old file is closed without the closing block; lines logged
            // from now on wait for the fresh one.
            fresh = std::make_shared<LogFile>();
            m_file = fresh;
        }
    }
    enqueue([this, fresh] {
        QDir(m_directory).removeRecursively();
        files::ensurePrivateDirectory(m_directory);
        {
            std::lock_guard lock(m_mutex);
            if (m_print)
                printLine(QStringLiteral("[FileLogger] All logs cleared"));
        }
        // The fresh file follows the notice, as a start queued after it would.
        if (fresh)
            startNewLogFile(fresh);
    });
}

void FileLogger::openLogFolder()
{
    files::ensurePrivateDirectory(m_directory);
    QDesktopServices::openUrl(QUrl::fromLocalFile(m_directory));
}

namespace {
std::vector<FileLogger::FileFacts> listLogEntries(const QString& directory)
{
    std::vector<FileLogger::FileFacts> entries;
    QDir dir(directory);
    if (!dir.exists())
        return entries;
    const auto infos = dir.entryInfoList(QDir::Files | QDir::NoDotAndDotDot, QDir::NoSort);
    for (const QFileInfo& info : infos) {
        if (info.fileName().startsWith(QLatin1Char('.')) || info.suffix() != QLatin1String("txt"))
            continue;
        FileLogger::FileFacts entry;
        entry.path = info.absoluteFilePath();
        entry.created = files::creationTime(entry.path);
        entry.size = info.exists() ? info.size() : -1;
        entries.push_back(std::move(entry));
    }
    return entries;
}
} // namespace

QStringList FileLogger::filesToPrune(std::vector<FileFacts> entries, const QDateTime& now)
{
    // Files whose creation time or size cannot be read are never deleted.
    std::erase_if(entries, [](const FileFacts& e) { return !e.created || e.size < 0; });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const FileFacts& a, const FileFacts& b) { return *a.created > *b.created; });
    QDateTime cutoff = now.toLocalTime().addDays(-maxLogAgeDays);
    if (!cutoff.isValid())
        cutoff = now;
    QStringList doomed;
    qint64 total = 0;
    for (const FileFacts& entry : entries) {
        if (*entry.created < cutoff) {
            doomed << entry.path;
            continue;
        }
        total += entry.size;
        if (total > maxTotalLogBytes)
            doomed << entry.path;
    }
    return doomed;
}

void FileLogger::pruneOldLogs()
{
    for (const QString& path : filesToPrune(listLogEntries(m_directory), Clock::shared().now()))
        QFile::remove(path); // a failed deletion is ignored
}

QStringList FileLogger::logFiles() const
{
    auto entries = listLogEntries(m_directory);
    std::stable_sort(entries.begin(), entries.end(), [](const FileFacts& a, const FileFacts& b) {
        const QDateTime ea = a.created.value_or(QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min() / 2));
        const QDateTime eb = b.created.value_or(QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min() / 2));
        return ea > eb;
    });
    QStringList paths;
    for (const auto& e : entries)
        paths << e.path;
    return paths;
}

qint64 FileLogger::totalLogSize() const
{
    qint64 total = 0;
    for (const auto& e : listLogEntries(m_directory))
        if (e.size > 0)
            total += e.size;
    return total;
}

QString FileLogger::formattedLogSize() const
{
    return QLocale::system().formattedDataSize(totalLogSize(), 1, QLocale::DataSizeSIFormat);
}

int FileLogger::addObserver(std::function<void(const QString&)> observer)
{
    std::lock_guard lock(m_mutex);
    const int id = m_nextObserver++;
    m_observers.emplace(id, std::move(observer));
    return id;
}

void FileLogger::removeObserver(int id)
{
    std::lock_guard lock(m_mutex);
    m_observers.erase(id);
}

void FileLogger::setPrintToStandardOutput(bool print)
{
    std::lock_guard lock(m_mutex);
    m_print = print;
}

} // namespace parlen
