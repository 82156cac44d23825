#pragma once
// An xterm whose shell records every byte that reaches it: the terminal
// hands each byte on as it comes (no line editing, no echo) to `cat`, which
// writes it to a file. In a Wayland session it runs on XWayland, where its
// paste chord (Shift+Insert) pastes the primary selection.

#include "support/RecordingProcess.h"

namespace parlen::test {

class RecordingXterm : public RecordingProcess {
public:
    RecordingXterm()
        : RecordingProcess(QStringLiteral("PARLEN_XTERM_RECORD"), QStringLiteral("xterm"),
                           { QStringLiteral("-e"), QStringLiteral("sh"), QStringLiteral("-c"),
                             QStringLiteral("stty -icanon -echo && exec cat >\"$PARLEN_XTERM_RECORD\"") })
    {
    }
};

} // namespace parlen::test
