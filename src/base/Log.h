#pragma once
// The program's log. `log()` prints one time-stamped line to standard output
// and, while file logging is on, appends it to the current log file. The
// caller only hands the line over: the logger's writer thread formats it and
// writes it, so a flood of lines never holds up the interface. A line that
// repeats the one before it exactly is counted instead of written again; the
// count follows as one line ("… (repeated N times)") when another line comes,
// at a flush, at the end, after a moment without lines, and now and then
// while the repeats go on.

#include "base/Registry.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace parlen {

enum class LogCategory {
    general,
    dictation,
    recording,
    transcription,
    processing,
    hotkey,
    permissions,
    download,
    llm,
    whisper,
    error,
    ui,
    network,
};

QString logCategoryRawValue(LogCategory category);
std::optional<LogCategory> logCategoryFromRawValue(const QString& raw);

// Logs through the process-wide file logger.
void log(const QString& message, std::optional<LogCategory> category = std::nullopt);

class FileLogger {
public:
    // `directory` defaults to $XDG_STATE_HOME/Parlen/logs. Creating the logger
    // makes the folder and prunes old files; no file is opened yet.
    explicit FileLogger(QString directory = defaultDirectory());
    ~FileLogger();
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    static FileLogger& shared() { return Registry<FileLogger>::get(); }
    static QString defaultDirectory();

    static constexpr int maxLogAgeDays = 7;
    static constexpr qint64 maxTotalLogBytes = 52'428'800;

    void log(const QString& message, std::optional<LogCategory> category = std::nullopt);

    bool isEnabled() const;
    void setEnabled(bool enabled);

    void startSession();
    void endSession(bool success, const std::optional<QString>& transcription = std::nullopt,
                    const std::optional<QString>& error = std::nullopt);

    void clearAllLogs();
    void openLogFolder();
    // Newest first by creation time (modification time where the file system has none).
    QStringList logFiles() const;
    qint64 totalLogSize() const;
    QString formattedLogSize() const;
    QString logDirectoryPath() const { return m_directory; }
    // The file started last, or empty.
    QString currentLogFile() const;

    // Waits until every line logged so far and every queued file operation
    // has been written (a count of repeats too).
    void flush();

    // Observers see every formatted line (tests, the in-app log view). Returns an id.
    int addObserver(std::function<void(const QString& line)> observer);
    void removeObserver(int id);
    // Standard output can be silenced (benchmarks); on by default.
    void setPrintToStandardOutput(bool print);

    // Text of the header's version line values; "?" where missing.
    static QString versionString();
    static QString buildString();
    static QString operatingSystemString();

    static QString sessionStartMessage(const QDateTime& localNow);
    static QString sessionEndMessage(const QDateTime& localNow, bool success, const std::optional<QString>& transcription,
                                     const std::optional<QString>& error);
    // Pruning: of these files (creation time, size; either may be unknown),
    // the ones to delete when the logger starts at `now`.
    struct FileFacts {
        QString path;
        std::optional<QDateTime> created;
        qint64 size = -1;
    };
    static QStringList filesToPrune(std::vector<FileFacts> files, const QDateTime& now);

    static QString formatLine(const QDateTime& localNow, const QString& message, std::optional<LogCategory> category);

private:
    struct LogFile;
    // A file operation, or a line as it was logged: formatted and written by the writer thread.
    struct Work {
        std::function<void()> job; // empty for a line
        qint64 msecsSinceEpoch = 0;
        QString message;
        std::optional<LogCategory> category;
        std::shared_ptr<LogFile> file; // the file current when the line was logged, if any
        bool print = false;
    };
    void enqueue(std::function<void()> job);
    // Queues `work`; returns the written lines the writer handed back, for the
    // caller to free once it holds no lock.
    [[nodiscard]] std::deque<Work> enqueueLocked(Work work);
    void run();
    // The writer thread's own, below.
    void writeLine(const Work& line);
    void writeRepeats();
    void emitLine(qint64 msecsSinceEpoch, const QString& message, const Work& line);
    void writeOut();
    // Opens a new file into `file` (made current by the caller) and writes its header.
    void startNewLogFile(const std::shared_ptr<LogFile>& file);
    void closeLogFile(std::shared_ptr<LogFile> file);
    void pruneOldLogs();

    const QString m_directory;
    mutable std::mutex m_mutex; // guards the fields below
    bool m_enabled = false;
    std::shared_ptr<LogFile> m_file;
    QString m_currentLogFile;
    bool m_print = true;
    std::map<int, std::function<void(const QString&)>> m_observers;
    int m_nextObserver = 1;

    std::mutex m_queueMutex;
    std::condition_variable m_workArrived; // for the writer
    std::condition_variable m_queueChanged; // for flushes
    std::deque<Work> m_queue;
    std::deque<Work> m_spent; // written, to be freed by a caller
    bool m_writerWaits = false;
    bool m_busy = false;
    bool m_stopping = false;

    // The writer thread's: the last line written, how often it came again
    // since (not written yet), when the first of those came, and what waits
    // to be written out.
    std::optional<Work> m_lastLine;
    int m_repeats = 0;
    qint64 m_lastRepeatMSecs = 0;
    std::chrono::steady_clock::time_point m_repeatsSince;
    QByteArray m_printBuffer;
    QByteArray m_fileBuffer;
    std::shared_ptr<LogFile> m_bufferFile;

    std::thread m_worker;
};

} // namespace parlen
