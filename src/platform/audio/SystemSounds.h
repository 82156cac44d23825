#pragma once
// Short sounds looked up by name and played without waiting. The program's
// own sounds are WAV resources (":/sounds/<name>.wav", made by
// scripts/generate-sounds.py), played through Qt Multimedia on the desktop's
// sound server. Main thread only.

#include "base/Registry.h"

#include <QHash>
#include <QString>

#include <memory>

class QSoundEffect;

namespace parlen {

class BundledSystemSounds;

class SystemSounds {
public:
    using DefaultImplementation = BundledSystemSounds;
    virtual ~SystemSounds() = default;
    static SystemSounds& shared() { return Registry<SystemSounds>::get(); }

    // True when a sound of that name exists.
    virtual bool contains(const QString& name) const = 0;
    // Starts the sound at `volume` (0 silent, 1 full; values outside are
    // brought into that range) and returns at once. False when there is no
    // sound of that name.
    virtual bool play(const QString& name, float volume) = 0;
};

class BundledSystemSounds : public SystemSounds {
public:
    BundledSystemSounds();
    ~BundledSystemSounds() override;
    bool contains(const QString& name) const override;
    bool play(const QString& name, float volume) override;

private:
    static QString resourcePath(const QString& name);
    // Loaded on first use and kept, so a repeated sound starts at once.
    QHash<QString, QSoundEffect*> m_effects;
};

} // namespace parlen
