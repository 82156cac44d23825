#pragma once
// File-system helpers for the program's own data: private folders, atomic
// writes, the XDG places the program keeps its files in.

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cerrno>
#include <optional>

namespace parlen::files {

// Creates `path` and any missing parents; folders it creates get mode 0700,
// and the final folder is set to 0700 even when it existed. False on failure,
// with `systemError` the errno of the failed call (ENOTDIR when something
// other than a folder is in the way).
bool ensurePrivateDirectory(const QString& path, int* systemError = nullptr);

// Writes `data` to `path` through a hidden temporary file in the same folder
// that is flushed to the disk and renamed over the target, so a crash leaves
// the old file whole. Every write and the flush are checked before the
// rename: a full disk leaves the old file as it was and fails. A link at
// `path` is followed and the file it names replaced. The file gets mode
// 0600. On failure the old file is untouched, `error` says why (the system's
// English) and `systemError` holds the errno of the failed call (0 when none
// is known).
bool writeAtomically(const QString& path, const QByteArray& data, QString* error = nullptr, int* systemError = nullptr);

// Writes all `size` bytes at `data` to `fd`, going on after an interrupted or
// short write. False when a write fails, with errno telling why.
bool writeAll(int fd, const char* data, qsizetype size);

// One version of a file on the disk: the file itself (its device and inode),
// its size and its modification time. A file rewritten in place changes its
// size or its modification time; a file put in its place is another file.
struct FileStamp {
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    // Nanoseconds since 1970.
    qint64 modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at `path` now (a link is followed); nothing when it
// cannot be had, with `systemError` the errno of the failed call.
std::optional<FileStamp> stampOf(const QString& path, int* systemError = nullptr);

// What a read of a whole file found.
struct WholeFileRead {
    // The errno of the open or read that failed; 0 when none did.
    int systemError = 0;
    // Every call succeeded but the bytes are not the file: the reads came to
    // an end before the size the file had when it was opened (a file being
    // rewritten in place by another program, a network or FUSE file system
    // that answers end of file early), or the file changed while it was read.
    bool notWhole = false;
    // The file changed while it was read: its size or modification time
    // after the reads is not what it was before them, or the path names
    // another file by then.
    bool changed = false;
    // `readSettledFile`: the file was found changed at every read, up to the
    // last one.
    bool keepsChanging = false;
    // The file's size when it was opened, and how many bytes the reads gave.
    qint64 size = 0;
    qint64 got = 0;
    // The file that was read, as it was before the reads (and after them, for
    // a whole read).
    FileStamp stamp;
    bool whole() const { return systemError == 0 && !notWhole; }
    // The errno the read is told with: EBUSY for a file that kept changing,
    // EIO for reads that did not give the whole file, else the failed call's
    // (0 for a whole read).
    int errorNumber() const { return keepsChanging ? EBUSY : notWhole ? EIO : systemError; }
};

// Reads the file at `path` with plain reads (an interrupted call is made
// again) into `bytes`, and checks that they are the whole file: as many as
// the file's size at the open, and the file after the last read is the one
// that was opened, with the size and modification time it had then.
// With `openedFd`, a file read whole stays open there for the caller to close.
WholeFileRead readWholeFile(const QString& path, QByteArray* bytes, int* openedFd = nullptr);

// `readWholeFile` from a moment the file is still. A file that changed while
// it was read, or that is found changed a short while after a read that met
// it freshly modified (another program may be in the middle of writing it),
// is read again a short while later (through the clock), up to a few times:
// a file that keeps changing is not read whole (`keepsChanging`). A read
// that ended early is tried again the same way. An open that finds no file
// checks again once before the file is taken for missing: a file replaced
// atomically on some file systems (FUSE) is briefly not found. Without
// `throughClock` the pauses are the system's own (as the process ends, when
// the clock may be gone).
WholeFileRead readSettledFile(const QString& path, QByteArray* bytes, int* openedFd = nullptr, bool throughClock = true);

// The file that a write to `path` replaces: a link at `path` is followed to the
// file it names.
QString finalTarget(const QString& path);

// Copies `source` to `target` without holding it in memory: the copy is
// written 0600 under a hidden temporary name in the target's folder, flushed,
// and renamed to `target`, which must not exist yet. On failure nothing is
// left at `target`, `error` says why and `systemError` holds the errno of the failed call.
bool copyFilePrivately(const QString& source, const QString& target, QString* error = nullptr, int* systemError = nullptr);

// The file's creation (birth) time when the file system reports one, else its
// modification time; nothing when neither can be read.
std::optional<QDateTime> creationTime(const QString& path);

// $XDG_DATA_HOME/Parlen (~/.local/share/Parlen).
QString appDataDirectory();
// $XDG_STATE_HOME/Parlen (~/.local/state/Parlen).
QString appStateDirectory();
// The XDG documents folder + "/Parlen".
QString documentsDirectory();

// The program's private folder for what lasts only as long as the login
// (sockets, locks, scripts handed to the desktop): $XDG_RUNTIME_DIR/parlen, or
// the system temporary folder + "/parlen-<uid>" when there is no runtime
// folder. Earlier versions kept their recordings in progress here. Created on
// demand with mode 0700; a folder at that place that is a link or belongs to
// another user is refused. Empty when no such folder can be had.
QString privateTemporaryDirectory();

// The recordings in progress (a dictation's file, a stream's raw audio, the
// recordings a failed stream or a key wait hands on), which a quit keeps for
// the next start: $XDG_DATA_HOME/Parlen/RecordingsInProgress, on the disk,
// which a logout, a reboot and a power cut leave (the runtime folder goes with
// the last session of the user, and is memory only). Created on demand with
// mode 0700, refused as `privateTemporaryDirectory` refuses; empty when it
// cannot be had.
QString recordingsInProgressDirectory();

} // namespace parlen::files
