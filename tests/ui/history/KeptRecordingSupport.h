#pragma once
// What the history's views ask of the dictation engine for a record that
// holds only a kept recording, with a stand-in engine: the records it was
// asked to transcribe, and the state it publishes, set by the test.

#include "core/history/DictationRecord.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/KeptRecordings.h"

#include <QDir>
#include <QFile>
#include <QList>
#include <QUuid>

namespace parlen::test {

struct StandInTranscriber {
    KeptRecordings kept;
    ScopedInstall<KeptRecordings> installKept { kept };
    QList<QUuid> asked;
    StandInTranscriber()
    {
        kept.setTranscriber([this](const QUuid& id) { asked.append(id); });
    }
};

// A record that holds only a kept recording (the note of a quit), with its
// recording in the audio history, or with none there any more (`gone`).
inline DictationRecord keptRecordingRecord(const QDateTime& date, bool gone)
{
    const QString name = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral(".wav");
    if (!gone) {
        QDir().mkpath(DictationRecord::audioFolder());
        QFile file(DictationRecord::audioFolder() + QLatin1Char('/') + name);
        if (file.open(QIODevice::WriteOnly))
            file.write(QByteArray(2048, '\x22'));
    }
    return DictationRecord(QUuid::createUuid(), date, L(LocalizedString::draftRecordingKeptAfterQuit), QString(),
                           QStringLiteral("Email"), 4.0, false, name, QStringLiteral("Soniox"));
}

} // namespace parlen::test
