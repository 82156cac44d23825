#include "core/services/AudioHistoryService.h"

#include "base/Clock.h"
#include "base/Files.h"
#include "base/Log.h"
#include "core/history/DictationRecord.h"
#include "platform/SettingsStore.h"
#include "platform/audio/AudioFilePlayer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>

namespace parlen {

void AudioHistoryService::setPlayback(bool playing, const std::optional<QString>& fileName)
{
    if (m_isPlaying == playing && m_currentlyPlayingFileName == fileName)
        return;
    m_isPlaying = playing;
    m_currentlyPlayingFileName = fileName;
    emit playbackChanged();
}

FileAudioHistoryService::FileAudioHistoryService()
{
    cleanupOldFiles();
}

FileAudioHistoryService::~FileAudioHistoryService() = default;

QString FileAudioHistoryService::folder()
{
    const QString path = DictationRecord::audioFolder();
    files::ensurePrivateDirectory(path); // a failure shows in the copy that follows
    return path;
}

qint64 FileAudioHistoryService::retentionDays()
{
    return std::max<qint64>(1, SettingsStore::shared().integer(QStringLiteral("audioHistoryRetentionDays"), 0));
}

std::optional<QString> FileAudioHistoryService::saveAudio(const QUrl& recording)
{
    const QString source = recording.toLocalFile();
    QString extension = QFileInfo(source).suffix();
    if (extension.isEmpty())
        extension = QStringLiteral("m4a");
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('.') + extension;
    QString error;
    if (source.isEmpty() || !DictationRecord::isValidAudioFileName(name)) {
        error = QStringLiteral("not a local audio file: ") + recording.toString();
    } else if (files::copyFilePrivately(source, folder() + QLatin1Char('/') + name, &error)) {
        log(QStringLiteral("[AudioHistoryService] Saved audio: ") + name);
        return name;
    }
    log(QStringLiteral("[AudioHistoryService] Failed to save audio: ") + error);
    return std::nullopt;
}

void FileAudioHistoryService::play(const QString& fileName)
{
    // Only a bare name of a file inside the folder is played.
    const std::optional<QString> path = DictationRecord::audioFilePath(fileName);
    if (!path || !QFileInfo(*path).isFile()) {
        log(QStringLiteral("[AudioHistoryService] Audio file not found: ") + fileName);
        return;
    }
    stopPlayback();
    auto started = AudioFilePlayer::shared().play(*path);
    if (!started) {
        log(QStringLiteral("[AudioHistoryService] Failed to play audio: ") + started.error());
        return;
    }
    m_player = std::move(started).value();
    connect(m_player.get(), &AudioPlayback::finished, this, [this](const QString& error) {
        if (!error.isEmpty())
            log(QStringLiteral("[AudioHistoryService] Failed to play audio: ") + error);
        // The finished player stays until the next play or stop.
        setPlayback(false, std::nullopt);
    });
    setPlayback(true, fileName);
    log(QStringLiteral("[AudioHistoryService] Playing audio: ") + fileName);
}

void FileAudioHistoryService::deleteAudio(const QString& fileName)
{
    const std::optional<QString> path = DictationRecord::audioFilePath(fileName);
    if (!path)
        return;
    if (currentlyPlayingFileName() == fileName)
        stopPlayback();
    if (QFile::exists(*path) && !QFile::remove(*path))
        log(QStringLiteral("[AudioHistoryService] Failed to delete audio: ") + fileName);
}

void FileAudioHistoryService::stopPlayback()
{
    if (m_player) {
        m_player->stop();
        m_player.reset();
    }
    setPlayback(false, std::nullopt);
}

void FileAudioHistoryService::cleanupOldFiles()
{
    const QDateTime now = Clock::shared().now();
    const QDir dir(folder());
    if (!dir.exists())
        return;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    int removed = 0;
    for (const QFileInfo& entry : entries) {
        const std::optional<QDateTime> created = files::creationTime(entry.absoluteFilePath());
        if (!created)
            continue;
        const qint64 limitMs = retentionDays() * 24 * 60 * 60 * 1000;
        if (created->msecsTo(now) > limitMs && QFile::remove(entry.absoluteFilePath()))
            ++removed;
    }
    if (removed > 0)
        log(QStringLiteral("[AudioHistoryService] Cleaned up %1 old audio files").arg(removed));
}

} // namespace parlen
