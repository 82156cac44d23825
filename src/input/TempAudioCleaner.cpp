#include "input/TempAudioCleaner.h"

#include "base/Files.h"
#include "base/Log.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace parlen {

namespace {
const QLatin1String prefixes[] = { QLatin1String("soniox_audio_"), QLatin1String("openai_audio_"),
                                   QLatin1String("parlen_") };
const QLatin1String extensions[] = { QLatin1String("pcm"), QLatin1String("m4a"), QLatin1String("wav") };
} // namespace

bool TempAudioCleaner::isTemporaryAudioName(const QString& fileName)
{
    const int dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0)
        return false;
    const QStringView extension = QStringView(fileName).mid(dot + 1);
    bool knownExtension = false;
    for (const QLatin1String& candidate : extensions)
        knownExtension = knownExtension || extension == candidate;
    if (!knownExtension)
        return false;
    for (const QLatin1String& prefix : prefixes)
        if (fileName.startsWith(prefix, Qt::CaseSensitive))
            return true;
    return false;
}

void TempAudioCleaner::cleanup(const Recovery& recover)
{
    const QString folder = files::recordingsInProgressDirectory();
    if (!folder.isEmpty())
        cleanup(folder, recover);
    // Where earlier versions kept their recordings in progress, still there
    // when no logout or reboot came between.
    const QString earlier = files::privateTemporaryDirectory();
    if (!earlier.isEmpty())
        cleanup(earlier, recover);
}

int TempAudioCleaner::cleanup(const QString& folder, const Recovery& recover)
{
    // Direct entries only, hidden ones skipped; folders are never removed.
    const QDir dir(folder);
    if (!dir.exists())
        return 0;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot);
    int removed = 0;
    int recovered = 0;
    for (const QFileInfo& entry : entries) {
        if (!isTemporaryAudioName(entry.fileName()))
            continue;
        if (recover && entry.size() > 0) {
            const OrphanFate fate = recover(entry.absoluteFilePath());
            if (fate == OrphanFate::recovered)
                ++recovered;
            if (fate != OrphanFate::discarded)
                continue;
        }
        if (QFile::remove(entry.absoluteFilePath()))
            ++removed;
    }
    if (recovered > 0)
        log(QStringLiteral("[TempAudioCleaner] Kept %1 interrupted recordings in the history").arg(recovered));
    if (removed > 0)
        log(QStringLiteral("[TempAudioCleaner] Removed %1 orphaned temp audio files").arg(removed));
    return removed;
}

} // namespace parlen
