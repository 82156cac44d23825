#pragma once
// The floating picker of earlier dictations, as the global shortcut opens it.
// The history window subsystem implements it and registers it; until then
// the null picker only logs.

#include "base/Log.h"
#include "base/Registry.h"

namespace parlen {

class NullTranscriptHistoryPicker;

class TranscriptHistoryPicker {
public:
    using DefaultImplementation = NullTranscriptHistoryPicker;
    virtual ~TranscriptHistoryPicker() = default;
    static TranscriptHistoryPicker& shared() { return Registry<TranscriptHistoryPicker>::get(); }

    // Shows the picker, or hides it when it is shown; with an empty history
    // it shows an information toast instead.
    virtual void toggle() = 0;
};

class NullTranscriptHistoryPicker : public TranscriptHistoryPicker {
public:
    void toggle() override { log(QStringLiteral("[TranscriptHistoryPicker] No history picker to show")); }
};

} // namespace parlen
