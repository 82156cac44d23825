#pragma once
// The real input side of an X11 session for the command tests: the key
// monitor, window focus, clipboard, paste keys, accessibility, text
// insertion, shortcuts and trigger keys, each installed for the test's
// lifetime (in this order, and removed in the reverse).

#include "base/Registry.h"
#include "input/HotKeyManager.h"
#include "input/ShortcutManager.h"
#include "platform/AtspiAccessibility.h"
#include "platform/Clipboard.h"
#include "platform/X11GlobalKeyMonitor.h"
#include "platform/X11KeyInjector.h"
#include "platform/X11Workspace.h"
#include "processing/TextInserter.h"
#include "support/PasteFetchWait.h"

#include <memory>

namespace parlen::test {

struct RealX11Input {
    X11GlobalKeyMonitor keyMonitor;
    ScopedInstall<GlobalKeyMonitor> installKeyMonitor { keyMonitor };
    X11Workspace workspace;
    ScopedInstall<Workspace> installWorkspace { workspace };
    std::unique_ptr<Clipboard> clipboard = std::make_unique<Clipboard::DefaultImplementation>();
    ScopedInstall<Clipboard> installClipboard { *clipboard };
    X11KeyInjector keys;
    ScopedInstall<KeyInjector> installKeys { keys };
    AtspiAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    // The windows here fetch what is pasted into them, however long a busy
    // machine makes it take.
    LongPasteFetchWait longWait;
    TextInserter inserter;
    ScopedInstall<TextInserter> installInserter { inserter };
    ShortcutManager shortcuts;
    ScopedInstall<ShortcutManager> installShortcuts { shortcuts };
    HotKeyManager trigger;
    ScopedInstall<HotKeyManager> installTrigger { trigger };
};

} // namespace parlen::test
