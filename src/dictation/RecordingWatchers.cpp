// What runs beside a recording: the draft history record of a realtime
// dictation, the spoken stop- and cancel-phrase monitors and the speculative
// rewrite's pause monitor.
//
// This first version keeps only their bookkeeping (the draft's id, whether a
// monitor runs), which the start, the cancel and the forced resets drive; the
// draft records in the history and the monitors themselves take its place.
#include "dictation/DictationManager.h"

namespace parlen {

void DictationManager::createDraftRecord()
{
    m_draftRecordId = QUuid::createUuid();
}

void DictationManager::finalizeDraftRecord(const std::optional<DictationRecord>&)
{
    m_draftRecordId.reset();
}

void DictationManager::preserveDraftOnError()
{
    m_draftRecordId.reset();
}

void DictationManager::startStopPhraseMonitoring()
{
    m_stopPhraseMonitoring = true;
}

void DictationManager::stopStopPhraseMonitoring()
{
    m_stopPhraseMonitoring = false;
}

void DictationManager::startCancelPhraseMonitoring()
{
    m_cancelPhraseMonitoring = true;
}

void DictationManager::stopCancelPhraseMonitoring()
{
    m_cancelPhraseMonitoring = false;
}

void DictationManager::startSpeculativePauseMonitor()
{
    m_speculativePauseMonitorRunning = true;
}

void DictationManager::stopSpeculativePauseMonitor()
{
    m_speculativePauseMonitorRunning = false;
}

} // namespace parlen
