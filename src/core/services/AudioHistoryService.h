#pragma once
// Saved recordings of the history ($XDG_DATA_HOME/Parlen/AudioHistory): the
// dictation engine saves a copy of each recording, the history views play
// them back, and copies older than the retention period are removed.
// Main thread. The published playback state changes through
// `setPlayback`, with `playbackChanged`.

#include "base/Registry.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

namespace parlen {

class AudioPlayback;
class FileAudioHistoryService;

class AudioHistoryService : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isPlaying READ isPlaying NOTIFY playbackChanged)
    Q_PROPERTY(QString currentlyPlayingFileName READ currentlyPlayingFileNameOrEmpty NOTIFY playbackChanged)

public:
    using DefaultImplementation = FileAudioHistoryService;
    ~AudioHistoryService() override = default;
    static AudioHistoryService& shared() { return Registry<AudioHistoryService>::get(); }

    // Deletes saved recordings older than the retention period.
    virtual void cleanupOldFiles() = 0;
    // Copies a finished dictation's recording into the saved recordings under
    // a new name and gives that name; none when the copy fails. The default
    // keeps nothing.
    virtual std::optional<QString> saveAudio(const QUrl&) { return std::nullopt; }
    // Plays a saved recording (a bare file name of the folder), stopping
    // whatever plays; a name without a file only logs. The default plays nothing.
    virtual void play(const QString&) { }
    virtual void stopPlayback() { }
    // Deletes a saved recording (a bare file name of the folder) whose record
    // was deleted; playback of it stops first. The default deletes nothing.
    virtual void deleteAudio(const QString&) { }

    bool isPlaying() const { return m_isPlaying; }
    const std::optional<QString>& currentlyPlayingFileName() const { return m_currentlyPlayingFileName; }
    QString currentlyPlayingFileNameOrEmpty() const { return m_currentlyPlayingFileName.value_or(QString()); }

signals:
    void playbackChanged();

protected:
    void setPlayback(bool playing, const std::optional<QString>& fileName);

private:
    bool m_isPlaying = false;
    std::optional<QString> m_currentlyPlayingFileName;
};

// The service on the audio-history folder.
class FileAudioHistoryService : public AudioHistoryService {
    Q_OBJECT
public:
    // Removes expired copies right away.
    FileAudioHistoryService();
    ~FileAudioHistoryService() override;

    void cleanupOldFiles() override;
    std::optional<QString> saveAudio(const QUrl& recording) override;
    void play(const QString& fileName) override;
    void stopPlayback() override;
    void deleteAudio(const QString& fileName) override;

    // The audio-history folder, created (0700) when missing.
    static QString folder();
    // "audioHistoryRetentionDays", at least 1.
    static qint64 retentionDays();

private:
    std::unique_ptr<AudioPlayback> m_player;
};

} // namespace parlen
