#pragma once
// Tells the user that the disk is full and what could not be saved because
// of it. The writers report each write of what they keep, failed or done; a
// thing that could not be saved for want of space is told once, with
// everything else unsaved then, and forgotten once it is saved again. Other
// failures are left to their writers' own messages.

#include "base/Registry.h"

#include <QList>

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

    // A write of `what` ended: `written`, or failed with `systemError`.
    // Callable from any thread; what it shows is shown on the main thread.
    static void report(UnsavedData what, bool written, int systemError = 0);
    // Reports the settings store's writes from now on.
    static void watchSettings();

    // What could not be saved for want of space and has not been saved since, in the order it failed.
    QList<UnsavedData> unsaved() const { return m_unsaved; }

private:
    void take(UnsavedData what, bool written);

    QList<UnsavedData> m_unsaved;
};

} // namespace parlen
