// A dictation the program ends in the middle of: at a quit no new dictation
// starts, the dictation under way gets a few seconds to be transcribed and
// delivered, and what still is not delivered then keeps its draft and its
// recording (or, when its text is in the history already, only that). A recording
// that an earlier run left behind (a quit that could not wait, a crash, a
// kill) is kept in the audio history at the next launch, with a record that
// says it can be transcribed again.
#include "dictation/DictationManager.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AudioHistoryService.h"
#include "core/store/AppState.h"
#include "platform/audio/WavFile.h"
#include "platform/whisper/AudioFile.h"
#include "processing/TextInserter.h"
#include "transcription/OpenAIRealtimeProtocol.h"
#include "transcription/soniox/SonioxProtocol.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <vector>

namespace parlen {

namespace {
constexpr Milliseconds quitPoll { 50 };
// Raw stream audio shorter than this is no dictation (as a stop drops it).
constexpr double shortestKeptSeconds = 0.5;
// A compressed file this small holds no more than its header.
constexpr qint64 smallestKeptFile = 1024;
} // namespace

QString DictationManager::unfinishedDictation() const
{
    if (m_state == DictationState::recording)
        return QStringLiteral("recording");
    // A dictation that recorded while its key was read is unfinished until
    // a stream, the device or the history has its speech.
    // A kept recording transcribed from the history is safe in its record: no quit waits for it.
    const bool delivering = std::any_of(m_deliveries.begin(), m_deliveries.end(),
                                        [](const auto& delivery) { return !delivery.second.intoRecord; });
    if (m_state == DictationState::processing || delivering || !m_keyWaits.empty())
        return QStringLiteral("transcription and delivery");
    return {};
}

bool DictationManager::refusedWhileQuitting(const QString& what)
{
    if (!m_quitting)
        return false;
    log(QStringLiteral("[DictationManager] The program is quitting; %1 does not start").arg(what));
    return true;
}

QCoro::Task<DictationManager::QuitOutcome> DictationManager::finishBeforeQuit(Milliseconds limit)
{
    QPointer<DictationManager> self(this);
    // A start asked for during the wait (a desktop shortcut, the wake phrase,
    // a queued one) would open the microphone for a program that is ending.
    m_quitting = true;
    cancelPendingDictationRequest();
    // Kept recordings being transcribed from the history stay in their
    // records as they are, to be transcribed another time.
    for (auto& [flow, delivery] : m_deliveries) {
        if (!delivery.intoRecord)
            continue;
        delivery.background = false;
        delivery.cancel->cancel();
    }
    // The commands under way: each one is carried out during the wait, or
    // the user is told that it was not.
    m_commandsAtQuit.clear();
    for (const auto& [generation, wait] : m_keyWaits) {
        if (wait->command)
            m_commandsAtQuit.insert(generation);
    }
    for (const auto& [generation, delivery] : m_deliveries) {
        if (delivery.command)
            m_commandsAtQuit.insert(generation);
    }
    if (m_commandGeneration == m_generation
        && (m_state == DictationState::commandWaiting || m_state == DictationState::processing))
        m_commandsAtQuit.insert(m_generation);
    // Quitting while the key is held ends the recording as letting go does
    // (a stream still waiting for its key stops once the key is there).
    if (unfinishedDictation() == QLatin1String("recording"))
        stopDictation(); // runs on by itself
    Milliseconds waited { 0 };
    while (self && !unfinishedDictation().isEmpty() && waited < limit) {
        co_await Clock::shared().sleep(quitPoll);
        waited += quitPoll;
    }
    if (!self)
        co_return QuitOutcome { false, false };
    QuitOutcome outcome;
    outcome.finished = unfinishedDictation().isEmpty();
    if (!outcome.finished) {
        // What is left unfinished besides the commands (they are told of on their own).
        bool dictationLeft = (m_state == DictationState::recording || m_state == DictationState::processing)
            && m_commandsAtQuit.count(m_generation) == 0;
        for (const auto& [generation, wait] : m_keyWaits)
            dictationLeft = dictationLeft || !wait->command;
        for (const auto& [generation, delivery] : m_deliveries)
            dictationLeft = dictationLeft || (!delivery.command && !delivery.intoRecord);
        // The draft keeps the text reached so far; the recording stays among
        // the recordings in progress, where the next launch finds it.
        preserveDraftOnError();
        // Whatever of it answers while the program ends does nothing more,
        // and a paste still waiting does not go out after the user was told
        // that it did not.
        ++m_generation;
        // Dictations whose key has not come (or whose speech has not gone
        // out yet): what they recorded would go with the program.
        std::vector<std::shared_ptr<KeyWait>> unsent;
        for (const auto& [generation, wait] : m_keyWaits) {
            if (wait->capture)
                unsent.push_back(wait);
        }
        for (const std::shared_ptr<KeyWait>& wait : unsent) {
            co_await keepEarlyCapture(wait, L(LocalizedString::draftRecordingKeptAfterQuit));
            if (!self)
                co_return QuitOutcome { false, false };
        }
        // Speech on its way into the history (its key refused a moment ago):
        // the program does not end before it is there.
        std::vector<std::shared_ptr<CancelSource>> beingKept;
        for (const auto& [generation, wait] : m_keyWaits) {
            if (wait->kept && !wait->kept->isCancelled())
                beingKept.push_back(wait->kept);
        }
        for (const std::shared_ptr<CancelSource>& kept : beingKept) {
            while (!kept->isCancelled()) {
                co_await Clock::shared().sleep(quitGracePeriod, kept->token());
                if (!self)
                    co_return QuitOutcome { false, false };
            }
        }
        bool recordingKept = false;
        std::vector<std::shared_ptr<CancelSource>> waits;
        for (auto& [generation, delivery] : m_deliveries) {
            delivery.background = false;
            waits.push_back(delivery.cancel);
            if (!delivery.textSaved && !delivery.command && !delivery.intoRecord)
                recordingKept = true;
        }
        const bool textKept = dropRecordingsWhoseTextIsInTheHistory();
        // After the walk over the deliveries: a wait that ends may end its flow.
        for (const std::shared_ptr<CancelSource>& wait : waits) {
            if (wait)
                wait->cancel();
        }
        if (textKept) {
            m_textOnlyInHistoryAtQuit = true;
            log(QStringLiteral(
                "[DictationManager] ⚠️ The dictation was not delivered before the quit; its text is kept in the history"));
        }
        if (dictationLeft && (recordingKept || !textKept))
            log(QStringLiteral("[DictationManager] ⚠️ The dictation was not delivered before the quit; its recording is "
                               "kept for the next start"));
    }
    outcome.commandNotCarriedOut = !m_commandsAtQuit.empty();
    if (outcome.commandNotCarriedOut)
        log(QStringLiteral("[DictationManager] ⚠️ The command under way was not carried out before the quit; its selection "
                           "is unchanged"));
    // A recording the error card offers to transcribe again is not lost with the card.
    archiveKeptRecording();
    // The user's clipboard comes back before the program ends: a restore
    // still waiting after a paste would go with it.
    if (Registry<TextInserter>::exists()) {
        co_await TextInserter::shared().finishRestoreBeforeQuit();
        if (!self)
            co_return QuitOutcome { false, false };
    }
    outcome.textOnlyInHistory = m_textOnlyInHistoryAtQuit;
    co_return outcome;
}

bool DictationManager::dropRecordingsWhoseTextIsInTheHistory()
{
    bool textKept = false;
    for (auto& [generation, delivery] : m_deliveries) {
        if (!delivery.textSaved)
            continue;
        // Its text and a copy of its audio are in the history already: kept
        // for the next start as well, the recording would be a second record
        // of the same dictation.
        textKept = true;
        if (delivery.recording) {
            if (m_keptRecording == delivery.recording)
                m_keptRecording.reset();
            deleteRecordingFile(delivery.recording);
            delivery.recording.reset();
        }
    }
    return textKept;
}

void DictationManager::endForTheLostDisplay()
{
    dropRecordingsWhoseTextIsInTheHistory();
    if (m_isUsingRealtimeMode && m_state == DictationState::recording && m_draftRecordId) {
        log(QStringLiteral("[DictationManager] The display went away during a realtime recording; its recording stays "
                           "for the next start in place of the draft"));
        finalizeDraftRecord(std::nullopt);
    }
}

TempAudioCleaner::OrphanFate DictationManager::recoverInterruptedRecording(const QString& path)
{
    using Fate = TempAudioCleaner::OrphanFate;
    const QFileInfo info(path);
    QString audio = path;
    QString converted;
    double seconds = 0;
    if (info.suffix() == QLatin1String("pcm")) {
        // A stream's raw 16-bit mono audio, at its service's rate.
        const int rate = info.fileName().startsWith(QLatin1String("openai_audio_")) ? openai_realtime::sampleRate
                                                                                    : soniox::sampleRate;
        seconds = double(info.size()) / (2.0 * rate);
        if (seconds < shortestKeptSeconds)
            return Fate::discarded;
        converted = info.absolutePath() + QStringLiteral("/.recovered_") + info.completeBaseName() + QStringLiteral(".wav");
        QFile::remove(converted);
        const Outcome<qint64> written = wav::writeFromPcmFile(path, converted, rate);
        if (!written) {
            log(QStringLiteral("[DictationManager] ⚠️ An interrupted recording could not be converted (%1); it stays at %2")
                    .arg(written.error(), path));
            QFile::remove(converted);
            return Fate::left;
        }
        audio = converted;
    } else {
        if (info.size() < smallestKeptFile)
            return Fate::discarded;
        // A recording cut off holds what was written up to its last whole
        // fragment; one of which nothing plays holds no dictation. A file
        // that could not be read says nothing of that: it stays for the next start.
        const whisper::AudioDuration length = whisper::measureAudioDuration(QFile::encodeName(path).toStdString());
        if (length.unreadable) {
            log(QStringLiteral("[DictationManager] ⚠️ An interrupted recording could not be read; it stays at %1").arg(path));
            return Fate::left;
        }
        if (!length.seconds)
            return Fate::discarded;
        seconds = *length.seconds;
    }
    const std::optional<QString> saved = AudioHistoryService::shared().saveAudio(QUrl::fromLocalFile(audio));
    if (!converted.isEmpty())
        QFile::remove(converted);
    if (!saved) {
        log(QStringLiteral(
                "[DictationManager] ⚠️ An interrupted recording could not be kept in the audio history; it stays at %1")
                .arg(path));
        return Fate::left;
    }
    // Dated when its last sound was written: when the dictation was interrupted.
    const DictationRecord record(QUuid::createUuid(), info.lastModified(), L(LocalizedString::draftRecordingKeptAfterQuit),
                                 QString(), std::nullopt, seconds, std::nullopt, saved);
    AppState::shared().addRecord(record);
    log(QStringLiteral("[DictationManager] Interrupted recording of an earlier run kept in the history (%1s, audio: %2)")
            .arg(QString::asprintf("%.1f", seconds), *saved));
    QFile::remove(path);
    return Fate::recovered;
}

} // namespace parlen
