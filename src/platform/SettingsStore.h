#pragma once
// The settings store: one key-value table for the whole program, kept in an
// INI file at $XDG_CONFIG_HOME/Parlen/Parlen.conf. Reads are strict about
// types: a value that does not hold what the caller asks for reads as absent,
// so the caller's default applies. Any thread may read and write.

#include "base/Files.h"
#include "base/Registry.h"

#include <QSettings>
#include <QString>
#include <QThreadPool>
#include <QVariant>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace parlen {

class SettingsFileDefaults;

class SettingsStore {
public:
    using DefaultImplementation = SettingsFileDefaults;
    SettingsStore() = default;
    SettingsStore(const SettingsStore&) = delete;
    SettingsStore& operator=(const SettingsStore&) = delete;
    virtual ~SettingsStore() = default;
    static SettingsStore& shared() { return Registry<SettingsStore>::get(); }

    virtual std::optional<QVariant> value(const QString& key) const = 0;
    virtual void setValue(const QString& key, const QVariant& value) = 0;
    virtual void remove(const QString& key) = 0;
    // Writes pending changes to disk and returns once they are there.
    virtual void sync() = 0;

    // Told after each write of the stored file, on the thread that wrote it:
    // whether the file now holds every value, and the errno of a failure (0
    // when none is known). A failed write leaves the file as it was.
    using WriteListener = std::function<void(bool written, int systemError)>;
    void setWriteListener(WriteListener listener);

    // A stored file that was there but could not be read when the store
    // started: which file, and the errno of the failed call (EIO when the
    // reads ended before the file's end, or its size changed meanwhile: part
    // of a file is not the file). The store then
    // runs on defaults in memory and writes nothing over that file; the next
    // start reads it again. Changes made meanwhile are told to the write
    // listener as not written, with this errno, whenever a write would have
    // been made (a sync).
    struct ReadFailure {
        QString path;
        int systemError = 0;
    };
    virtual std::optional<ReadFailure> readFailure() const { return std::nullopt; }

    // Whether the stored file is still the one the values in use came from:
    // not changed by another program since the store read it or last wrote
    // it, and no change of another program's taken in since the start (what
    // was read from the store earlier may be held elsewhere). A copy of the
    // settings made now would not be the file otherwise.
    virtual bool matchesFile() const { return true; }

    // The store for a write that runs later on another thread. The store does
    // not end while such a write is on its way: its destructor waits until
    // every pointer handed out here is let go.
    std::shared_ptr<SettingsStore> holdForWrite();

    bool contains(const QString& key) const { return value(key).has_value(); }
    std::optional<QString> string(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;
    std::optional<double> real(const QString& key) const;
    std::optional<qint64> integer(const QString& key) const;

    QString string(const QString& key, const QString& fallback) const { return string(key).value_or(fallback); }
    bool boolean(const QString& key, bool fallback) const { return boolean(key).value_or(fallback); }
    double real(const QString& key, double fallback) const { return real(key).value_or(fallback); }
    qint64 integer(const QString& key, qint64 fallback) const { return integer(key).value_or(fallback); }

protected:
    // Every store's destructor calls this first, while its values still exist.
    void waitForWriteHolds();
    void tellWriteListener(bool written, int systemError);

private:
    struct Holds {
        std::mutex mutex;
        std::condition_variable released;
        int count = 0;
    };
    std::shared_ptr<Holds> m_holds = std::make_shared<Holds>();
    std::mutex m_listenerMutex;
    WriteListener m_writeListener;
};

// The file holds multi-megabyte lists (a large dictionary), so writing it
// takes a while: reads and changes are served from memory at once, and the
// changes reach the file on a writer thread of the store's own, in the order
// they were made, shortly after each burst of changes.
class SettingsFileDefaults : public SettingsStore {
public:
    // `path` defaults to $XDG_CONFIG_HOME/Parlen/Parlen.conf.
    explicit SettingsFileDefaults(QString path = defaultPath());
    // Everything changed is in the file before the store ends.
    ~SettingsFileDefaults() override;
    static QString defaultPath();

    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    void sync() override;
    QString path() const { return m_path; }
    std::optional<ReadFailure> readFailure() const override;
    bool matchesFile() const override;

private:
    // A change the program made to the values: a key set, or a key removed
    // with every key under it (no value).
    struct Change {
        QString key;
        std::optional<QVariant> value;
        // Its place among all the changes made: a write knows the ones it holds by it, whatever was taken from the
        // list or added to it while the file was written.
        quint64 serial = 0;
    };
    static void apply(std::map<QString, QVariant>& values, const Change& change);

    // Reads the stored file into the values, or creates it empty when there
    // is none. The values are taken only from a read of the whole file, made
    // once the file is still; what the read found is returned (whole for a
    // file made here).
    files::WholeFileRead readFile();
    // At the first use of the values: a file that is no longer the one read
    // at the start (another program was writing it then) is read again.
    void confirmRead() const;
    void confirmReadWithFileInHand();
    void scheduleWrite();
    // Writes every value to the file when something changed since the last
    // write that reached it. `ending`: as the process ends, without a word to
    // the log or the listener, which may be gone.
    void writeChanges(bool ending = false);
    // Run as the process ends, before Qt's own parts of the file writing go:
    // every open store writes what changed, and writes nothing after that.
    static void writeOpenStoresAtExit();
    void writeAtExit();
    // Writes `values` whole beside the file and puts that in its place,
    // provided the file is still the one `expected` names (none: there is no
    // file); the old file stays as it was when any step fails. `written`
    // gets the stamp of the file written.
    bool writeFile(const std::map<QString, QVariant>& values, const std::optional<files::FileStamp>& expected,
                   files::FileStamp* written, QString* error, int* systemError, bool* changedMeanwhile);
    // Removes what a write that was cut short left beside the file.
    void removeUnfinishedWrites();

    QString m_path;
    // The errno of the stored file's failed read at start (0 when it was
    // read): nothing is written over that file then.
    int m_readError = 0;
    // Guards the values and whether they changed; never held while the file is written.
    mutable std::mutex m_mutex;
    std::map<QString, QVariant> m_values;
    // The program's own changes that the file does not hold yet, in the
    // order they were made: a write applies them to the file as it is then.
    std::vector<Change> m_ownChanges;
    quint64 m_nextChange = 0;
    bool m_changed = false;
    bool m_writeScheduled = false;
    // The process is ending: changes after its last write stay in memory.
    bool m_ended = false;
    // Guards the file, written by one thread at a time, and the fields below.
    mutable std::mutex m_fileMutex;
    // The file as the store last read or wrote it; none when there is none.
    std::optional<files::FileStamp> m_stamp;
    // The values were checked against the file at their first use.
    std::atomic<bool> m_readConfirmed { false };
    // Another program's change to the file was taken into the values.
    bool m_tookChangeFromFile = false;
    // Changes were made that the file does not hold yet (the last write failed).
    bool m_unwritten = false;
    bool m_writeFailed = false;
    QThreadPool m_writer;
};

// In-memory store for tests.
class MemoryDefaults : public SettingsStore {
public:
    MemoryDefaults() = default;
    MemoryDefaults(const MemoryDefaults& other) : SettingsStore(), m_values(other.values()) { }
    ~MemoryDefaults() override { waitForWriteHolds(); }
    MemoryDefaults& operator=(const MemoryDefaults& other)
    {
        auto copy = other.values();
        std::lock_guard lock(m_mutex);
        m_values = std::move(copy);
        return *this;
    }
    std::optional<QVariant> value(const QString& key) const override;
    void setValue(const QString& key, const QVariant& value) override;
    void remove(const QString& key) override;
    void sync() override { }
    std::map<QString, QVariant> values() const
    {
        std::lock_guard lock(m_mutex);
        return m_values;
    }

private:
    mutable std::mutex m_mutex;
    std::map<QString, QVariant> m_values;
};

} // namespace parlen
