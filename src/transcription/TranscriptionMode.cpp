#include "transcription/TranscriptionMode.h"

#include "core/store/AppState.h"

namespace parlen {

const QList<TranscriptionMode>& allTranscriptionModes()
{
    static const QList<TranscriptionMode> all = { TranscriptionMode::standard, TranscriptionMode::soniox,
                                                  TranscriptionMode::openaiRealtime };
    return all;
}

QString transcriptionModeRawValue(TranscriptionMode mode)
{
    switch (mode) {
    case TranscriptionMode::standard:
        return QStringLiteral("standard");
    case TranscriptionMode::soniox:
        return QStringLiteral("soniox");
    case TranscriptionMode::openaiRealtime:
        return QStringLiteral("openaiRealtime");
    }
    return QStringLiteral("soniox");
}

std::optional<TranscriptionMode> transcriptionModeFromRawValue(const QString& raw)
{
    for (TranscriptionMode mode : allTranscriptionModes())
        if (transcriptionModeRawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

TranscriptionMode transcriptionModeFromSetting(const QString& stored)
{
    return transcriptionModeFromRawValue(stored).value_or(TranscriptionMode::soniox);
}

TranscriptionMode currentTranscriptionMode()
{
    return transcriptionModeFromSetting(AppState::shared().transcriptionMode());
}

QJsonValue transcriptionModeToJson(TranscriptionMode mode)
{
    return QJsonValue(transcriptionModeRawValue(mode));
}

std::optional<TranscriptionMode> transcriptionModeFromJson(const QJsonValue& value)
{
    if (!value.isString())
        return std::nullopt;
    return transcriptionModeFromRawValue(value.toString());
}

const QList<TranscriptionMode>& pickerTranscriptionModes()
{
    static const QList<TranscriptionMode> entries = { TranscriptionMode::soniox, TranscriptionMode::openaiRealtime };
    return entries;
}

std::optional<LocalizedString> transcriptionModeLabelKey(TranscriptionMode mode)
{
    switch (mode) {
    case TranscriptionMode::soniox:
        return LocalizedString::transcriptionModeSoniox;
    case TranscriptionMode::openaiRealtime:
        return LocalizedString::transcriptionModeOpenAI;
    case TranscriptionMode::standard:
        break;
    }
    return std::nullopt;
}

} // namespace parlen
