#include "dictation/DictationState.h"

#include <array>

namespace parlen {

namespace {
constexpr std::array<const char*, 14> rawValues = {
    "idle",
    "recording",
    "processing",
    "success",
    "error",
    "loading",
    "commandWaiting",
    "commandRecording",
    "commandProcessing",
    "showingOffline",
    "showingOnline",
    "showingPresetChanged",
    "showingModelChanged",
    "showingOfflineModelChanged",
};
} // namespace

QString dictationStateRawValue(DictationState state)
{
    return QString::fromLatin1(rawValues[static_cast<size_t>(state)]);
}

std::optional<DictationState> dictationStateFromRawValue(const QString& raw)
{
    for (size_t i = 0; i < rawValues.size(); ++i)
        if (raw == QLatin1String(rawValues[i]))
            return static_cast<DictationState>(i);
    return std::nullopt;
}

std::optional<double> dictationStateWatchdogLimit(DictationState state)
{
    switch (state) {
    case DictationState::idle:
        return std::nullopt;
    case DictationState::recording:
        return 1800.0;
    case DictationState::processing:
        return 150.0;
    case DictationState::success:
        return 5.0;
    case DictationState::error:
        // Longer than the longest error hold (6 s), so the error card is never
        // cut short; the hold itself returns to idle.
        return 10.0;
    case DictationState::loading:
        return 60.0;
    case DictationState::commandWaiting:
        return 30.0;
    case DictationState::commandRecording:
        return 60.0;
    case DictationState::commandProcessing:
        return 150.0;
    case DictationState::showingOffline:
    case DictationState::showingOnline:
    case DictationState::showingPresetChanged:
    case DictationState::showingModelChanged:
    case DictationState::showingOfflineModelChanged:
        return 5.0;
    }
    return std::nullopt;
}

bool isNoticeState(DictationState state)
{
    switch (state) {
    case DictationState::showingOffline:
    case DictationState::showingOnline:
    case DictationState::showingPresetChanged:
    case DictationState::showingModelChanged:
    case DictationState::showingOfflineModelChanged:
        return true;
    default:
        return false;
    }
}

} // namespace parlen
