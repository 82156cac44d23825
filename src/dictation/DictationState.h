#pragma once
// Where a dictation stands. The raw value of a state is its name; the state
// notification carries it, and a consumer turns it back with
// `dictationStateFromRawValue` (a text that names no state gives none).

#include <QString>

#include <optional>

namespace parlen {

enum class DictationState {
    idle,
    recording,
    processing,
    success,
    error,
    loading,
    commandWaiting,
    commandRecording,
    commandProcessing,
    showingOffline,
    showingOnline,
    showingPresetChanged,
    showingModelChanged,
    showingOfflineModelChanged,
};

QString dictationStateRawValue(DictationState state);
std::optional<DictationState> dictationStateFromRawValue(const QString& raw);

// Seconds a state may last before the watchdog forces idle; none for idle.
std::optional<double> dictationStateWatchdogLimit(DictationState state);

// The five short status notices.
bool isNoticeState(DictationState state);

// The kind of the processing step shown while a dictation is processed.
enum class ProcessingStepType {
    none,
    transcribing,
    modifying,
    inserting,
};

// Where command mode took the text it works on.
enum class CommandSourceType {
    selectedText,
    lastDictation,
};

} // namespace parlen
