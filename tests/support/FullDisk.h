#pragma once
// A small file system of a test's own (a tmpfs mounted on a fresh temporary
// folder) that the test fills, so that the program's writes find the disk
// full. Unmounted when the object ends. Mounting needs the right to mount: a
// test skips itself when `isMounted()` is false.

#include <QString>
#include <QTemporaryDir>

namespace parlen::test {

class FullDisk {
public:
    explicit FullDisk(qint64 bytes = 1024 * 1024);
    ~FullDisk();
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool isMounted() const { return m_mounted; }
    // Why the file system could not be mounted.
    QString whyNot() const { return m_whyNot; }
    // The mounted folder.
    QString path() const { return m_dir.path(); }
    QString filePath(const QString& name) const { return m_dir.filePath(name); }

    // Takes up the free room until at most `leave` bytes are left.
    void fill(qint64 leave = 0);
    // Gives back the room `fill` took.
    void makeRoom();
    qint64 freeBytes() const;
    // Mounts the file system again read-only, or writable; false when the
    // system refuses (a file open for writing on it).
    bool setReadOnly(bool readOnly);

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_whyNot;
    int m_fillers = 0;
};

} // namespace parlen::test

// Skips the test when no file system could be mounted for it.
#define PARLEN_REQUIRE_FULL_DISK(disk)                                                                                  \
    do {                                                                                                                \
        if (!(disk).isMounted())                                                                                        \
            GTEST_SKIP() << "no small file system can be mounted here: " << (disk).whyNot().toStdString();            \
    } while (false)
