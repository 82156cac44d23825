#pragma once
// One running copy of the program per user: an advisory lock (flock) on a
// file in the private runtime folder, held for as long as the lock object
// lives. The kernel drops the lock when the process ends, however it ends, so
// a crashed instance never blocks the next start. The file holds the holder's
// process id, for a later start that wants to talk to it.

#include <QString>

#include <memory>
#include <optional>

namespace parlen {

class SingleInstanceLock {
public:
    enum class Status {
        acquired,       // this process holds the lock now
        heldByAnother,  // another running process holds it
        failed,         // the lock file could not be opened or locked (see `error`)
    };
    struct Attempt {
        Status status = Status::failed;
        std::unique_ptr<SingleInstanceLock> lock; // set when acquired
        std::optional<qint64> holderPid;           // the other holder's process id, when it wrote one
        QString error;
    };

    // Tries (without waiting) to take the lock named `name` (a plain file name)
    // in `directory`, which must be a private folder of this user.
    static Attempt acquire(const QString& directory, const QString& name);
    // The program's own lock: "parlen.lock" in the private temporary folder.
    static Attempt acquireForThisUser();

    ~SingleInstanceLock();
    SingleInstanceLock(const SingleInstanceLock&) = delete;
    SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

    QString path() const { return m_path; }

private:
    SingleInstanceLock(int fd, QString path) : m_fd(fd), m_path(std::move(path)) { }
    int m_fd;
    QString m_path;
};

} // namespace parlen
