#pragma once
// What the store asks of the dictation engine: the short status notices.
// The dictation engine implements it and registers itself.

#include "base/Registry.h"

#include <QString>

namespace parlen {

class NullDictationNotices;

class DictationNotices {
public:
    using DefaultImplementation = NullDictationNotices;
    virtual ~DictationNotices() = default;
    static DictationNotices& shared() { return Registry<DictationNotices>::get(); }

    // Flashes the "preset changed" notice with the preset's short display name.
    virtual void showPresetChanged(const QString& presetShortName) = 0;
};

class NullDictationNotices : public DictationNotices {
public:
    void showPresetChanged(const QString&) override { }
};

} // namespace parlen
