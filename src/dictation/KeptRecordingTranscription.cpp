// A kept recording transcribed from the history: a dictation whose text never
// came left its recording in a history record with a note. The user asks the
// history to transcribe it; the recording goes the way the error card's "Try
// again" sends a kept recording (the cloud file service, or the on-device
// engine), its text is processed as a dictation's is, and it goes into that
// record in place of the note. Nothing is pasted: the user is in the history,
// not in the window the dictation was meant for.
//
// The flow is a delivery of its own that never owns the engine: it runs beside
// a dictation and leaves the engine's state alone.
#include "dictation/DictationManager.h"

#include "base/Json.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/KeptRecordings.h"
#include "core/services/ToastManager.h"
#include "core/store/AppState.h"
#include "core/sync/EditClock.h"

namespace parlen {

DictationManager::Delivery::IntoRecord* DictationManager::intoRecordOf(quint64 generation)
{
    const auto delivery = m_deliveries.find(generation);
    if (delivery == m_deliveries.end() || !delivery->second.intoRecord)
        return nullptr;
    return &*delivery->second.intoRecord;
}

void DictationManager::storeTextInRecord(const QUuid& id, const QString& text, const QString& processed,
                                         const std::optional<QString>& presetLabel, const QString& transcriptionModel,
                                         quint64 generation)
{
    AppState& store = AppState::shared();
    const QList<DictationRecord>& history = store.history();
    const auto held = std::find_if(history.begin(), history.end(), [&](const DictationRecord& r) { return r.id == id; });
    if (held == history.end()) {
        log(QStringLiteral("[DictationManager] ⚠️ History record %1 is gone; the text of its recording is not kept")
                .arg(json::uuidString(id)));
        FileLogger::shared().endSession(false, processed, QStringLiteral("History record deleted"));
        return;
    }
    const DictationRecord record(id, held->date, text, processed, presetLabel, held->durationSeconds, isOffline(),
                                 held->audioFileName, transcriptionModel, editTime());
    store.updateRecord(record);
    if (const auto delivery = m_deliveries.find(generation); delivery != m_deliveries.end())
        delivery->second.textSaved = true;
    log(QStringLiteral("[DictationManager] Saved to history record %1, words: %2, model: %3")
            .arg(json::uuidString(id))
            .arg(record.wordCount)
            .arg(transcriptionModel));
    FileLogger::shared().endSession(true, processed, std::nullopt);
}

QCoro::Task<> DictationManager::transcribeKeptRecord(QUuid id)
{
    QPointer<DictationManager> self(this);
    const QString name = json::uuidString(id);
    if (refusedWhileQuitting(QStringLiteral("a transcription from the history")))
        co_return;
    if (m_recordsTranscribed.contains(id))
        co_return;
    const QList<DictationRecord>& history = AppState::shared().history();
    const auto found = std::find_if(history.begin(), history.end(), [&](const DictationRecord& r) { return r.id == id; });
    if (found == history.end() || !KeptRecordings::canBeTranscribed(*found)) {
        log(QStringLiteral("[DictationManager] ⚠️ History record %1 holds no recording to transcribe").arg(name));
        co_return;
    }
    const std::optional<QString> path = found->audioFileURL();
    if (!path)
        co_return;
    const QUrl recording = QUrl::fromLocalFile(*path);
    const double duration = found->durationSeconds;

    const quint64 flow = ++m_recordFlows;
    Delivery delivery { TargetWindow {}, std::make_shared<CancelSource>(), std::nullopt, true };
    delivery.intoRecord = Delivery::IntoRecord { id, recording, QString() };
    m_deliveries[flow] = std::move(delivery);
    const DeliveryTicket ticket(this, flow);
    m_recordsTranscribed.insert(id);
    KeptRecordings::shared().setTranscribing(id, true);
    FileLogger::shared().startSession();
    log(QStringLiteral("[DictationManager] Transcribing the kept recording of history record %1 (%2s)")
            .arg(name, QString::asprintf("%.1f", duration)));

    co_await transcribeRecording(recording, duration, flow);
    if (!self)
        co_return;
    m_recordsTranscribed.remove(id);
    KeptRecordings::shared().setTranscribing(id, false);
    const auto ended = m_deliveries.find(flow);
    if (ended == m_deliveries.end())
        co_return;
    if (ended->second.textSaved) {
        log(QStringLiteral("[DictationManager] The kept recording of history record %1 is transcribed").arg(name));
        co_return;
    }
    // Given up (the program quits): the record stays as it was, to be transcribed another time.
    if (!ended->second.background || ended->second.cancel->isCancelled()) {
        log(QStringLiteral("[DictationManager] The transcription of history record %1 was given up; it keeps its recording")
                .arg(name));
        co_return;
    }
    const QList<DictationRecord>& now = AppState::shared().history();
    if (std::none_of(now.begin(), now.end(), [&](const DictationRecord& r) { return r.id == id; })) {
        log(QStringLiteral("[DictationManager] History record %1 was deleted while its recording was transcribed").arg(name));
        co_return;
    }
    const QString failure = ended->second.intoRecord->failure;
    log(QStringLiteral("[DictationManager] ⚠️ The kept recording of history record %1 was not transcribed; it keeps its "
                       "recording and its note")
            .arg(name));
    ToastManager::shared().showError(L(LocalizedString::keptRecordingNotTranscribed),
                                     failure.isEmpty() ? L(LocalizedString::keptRecordingNoSpeech) : failure);
}

} // namespace parlen
