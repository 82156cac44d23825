#pragma once
// How online dictation is transcribed: a recorded file sent to the cloud file
// transcription client, or audio streamed to one of the realtime services.
// Stored under the settings key "transcriptionMode" as its raw value; a stored
// value that names no mode means `soniox`.

#include "core/localization/LocalizedString.h"

#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>

namespace parlen {

enum class TranscriptionMode {
    standard,
    soniox,
    openaiRealtime,
};

// All modes, in this order.
const QList<TranscriptionMode>& allTranscriptionModes();

QString transcriptionModeRawValue(TranscriptionMode mode);
// Exactly the three raw values, case-sensitively; anything else is nothing.
std::optional<TranscriptionMode> transcriptionModeFromRawValue(const QString& raw);
// The stored setting read as every reader reads it: unknown values mean `soniox`.
TranscriptionMode transcriptionModeFromSetting(const QString& stored);
// The mode of the state store's "transcriptionMode" setting.
TranscriptionMode currentTranscriptionMode();

// JSON form: the raw value.
QJsonValue transcriptionModeToJson(TranscriptionMode mode);
std::optional<TranscriptionMode> transcriptionModeFromJson(const QJsonValue& value);

// The entries of the settings picker, in order, and their label keys. The
// picker does not offer `standard`.
const QList<TranscriptionMode>& pickerTranscriptionModes();
std::optional<LocalizedString> transcriptionModeLabelKey(TranscriptionMode mode);

} // namespace parlen
