#pragma once
// Tells the user what could not be saved and why: a full disk, a read-only
// one, a folder without permission, an input/output error... The writers
// report each write of what they keep, failed or done; a thing that could
// not be saved is told once, with its reason and everything else unsaved
// then, and forgotten once it is saved again. A settings file that could not
// be read at start is told too (it is not written over).

#include "base/Registry.h"

#include <QList>

#include <optional>

namespace parlen {

enum class UnsavedData {
    history,     // the history file
    keptRecords, // this session's records kept aside while the history cannot be read
    settings,    // the settings file, with the library and the sync state
    backup,      // the daily automatic backup
    recording,   // a streamed dictation's recording
};

class DiskFullNotice {
public:
    static DiskFullNotice& shared() { return Registry<DiskFullNotice>::get(); }

    // Whether a write that failed with `systemError` (an errno) found no room.
    static bool isDiskFull(int systemError);

    // A write of `what` ended: `written`, or failed with `systemError` (an
    // errno, 0 when unknown). Callable from any thread; what it shows is
    // shown on the main thread.
    static void report(UnsavedData what, bool written, int systemError = 0);
    // Reports the settings store's writes from now on, and tells a settings
    // file the store could not read.
    static void watchSettings();

    // What could not be saved and has not been saved since, in the order it failed.
    QList<UnsavedData> unsaved() const;
    // Why `what` could not be saved (the errno of its first failure), when it was not.
    std::optional<int> reasonFor(UnsavedData what) const;

private:
    struct Unsaved {
        UnsavedData what;
        int systemError;
    };
    void take(UnsavedData what, bool written, int systemError);

    QList<Unsaved> m_unsaved;
};

} // namespace parlen
