#pragma once
// The settings store: one key-value table for the whole program, kept in an
// INI file at $XDG_CONFIG_HOME/Parlen/Parlen.conf. Reads are strict about
// types: a value that does not hold what the caller asks for reads as absent,
// so the caller's default applies. Any thread may read and write.

#include "base/Registry.h"

#include <QSettings>
#include <QString>
#include <QThreadPool>
#include <QVariant>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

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

private:
    struct Holds {
        std::mutex mutex;
        std::condition_variable released;
        int count = 0;
    };
    std::shared_ptr<Holds> m_holds = std::make_shared<Holds>();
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

private:
    struct Change {
        QString key;
        std::optional<QVariant> value; // none: removed
    };
    void scheduleWrite();
    // Applies the changes made so far to the file and writes it.
    void writeChanges();

    QString m_path;
    // Guards the values and the changes not yet written; never held while the file is written.
    mutable std::mutex m_mutex;
    std::map<QString, QVariant> m_values;
    std::deque<Change> m_changes;
    bool m_writeScheduled = false;
    // Guards the file's QSettings, used by one thread at a time.
    std::mutex m_fileMutex;
    std::unique_ptr<QSettings> m_settings;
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
