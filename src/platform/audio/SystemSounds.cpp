#include "platform/audio/SystemSounds.h"

#include <QFile>
#include <QSoundEffect>
#include <QUrl>

#include <algorithm>

static void initSoundResources()
{
    Q_INIT_RESOURCE(sounds);
}

namespace parlen {

BundledSystemSounds::BundledSystemSounds()
{
    initSoundResources();
}

BundledSystemSounds::~BundledSystemSounds()
{
    qDeleteAll(m_effects);
}

QString BundledSystemSounds::resourcePath(const QString& name)
{
    return QStringLiteral(":/sounds/") + name + QStringLiteral(".wav");
}

bool BundledSystemSounds::contains(const QString& name) const
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && QFile::exists(resourcePath(name));
}

bool BundledSystemSounds::play(const QString& name, float volume)
{
    if (!contains(name))
        return false;
    QSoundEffect*& effect = m_effects[name];
    if (!effect) {
        effect = new QSoundEffect;
        effect->setSource(QUrl(QStringLiteral("qrc") + resourcePath(name)));
    }
    effect->setVolume(std::clamp(volume, 0.0f, 1.0f));
    // Plays as soon as the sound is loaded, when that is still under way.
    effect->play();
    return true;
}

} // namespace parlen
