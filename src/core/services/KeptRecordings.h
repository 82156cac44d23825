#pragma once
// A dictation whose text never came (the program ended, the session was
// logged out, the computer slept, the transcription or the microphone
// failed) keeps its recording in the history: a record that holds only that
// recording and a note saying what happened. The history's views offer to
// transcribe it; the dictation engine does that (it registers itself here)
// and says here which records it is transcribing, so every view shows the
// same. Without an engine nothing is transcribed. Main thread.

#include "base/Registry.h"
#include "core/history/DictationRecord.h"

#include <QObject>
#include <QSet>
#include <QString>
#include <QUuid>

#include <functional>

namespace parlen {

class KeptRecordings : public QObject {
    Q_OBJECT
public:
    static KeptRecordings& shared() { return Registry<KeptRecordings>::get(); }

    // No text came of the record's dictation and its recording was kept:
    // it has no result text and names a saved recording.
    static bool holdsOnlyRecording(const DictationRecord& record);
    // Such a record whose recording is still in the audio history.
    static bool canBeTranscribed(const DictationRecord& record);
    // What the history shows of such a record in place of a text: its note,
    // or, once the recording is gone, that it is (the note would promise a
    // transcription that cannot be made any more).
    static QString noteShown(const DictationRecord& record);

    // Transcribes the recording of record `id`; returns at once. Its text
    // replaces the note in that record; a failure is told and changes nothing.
    void transcribe(const QUuid& id);
    bool isTranscribing(const QUuid& id) const { return m_running.contains(id); }

    // For the engine: what transcribes (the previous one is given back), and
    // whether record `id` is being transcribed.
    using Transcriber = std::function<void(const QUuid&)>;
    Transcriber setTranscriber(Transcriber transcriber);
    void setTranscribing(const QUuid& id, bool running);

signals:
    void transcribingChanged();

private:
    Transcriber m_transcriber;
    QSet<QUuid> m_running;
};

} // namespace parlen
