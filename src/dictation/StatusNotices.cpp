// The five short status notices: a notice state shown for a fixed time and
// taken down by a hide task, unless something else changed the state first.
#include "dictation/DictationManager.h"

#include "dictation/FeedbackWindows.h"

namespace parlen {

namespace {
constexpr Milliseconds presetNoticeDuration { 2000 };
constexpr Milliseconds shortNoticeDuration { 1500 };

bool oneOf(DictationState state, std::initializer_list<DictationState> states)
{
    return std::find(states.begin(), states.end(), state) != states.end();
}
} // namespace

void DictationManager::showPresetChanged(const QString& presetName)
{
    using S = DictationState;
    if (!oneOf(m_state, { S::idle, S::success, S::error, S::showingOffline, S::showingOnline, S::showingPresetChanged,
                          S::showingModelChanged }))
        return;
    if (m_state == S::error)
        ErrorRecoveryPanel::shared().dismiss(true);
    if (m_notificationHideTask)
        m_notificationHideTask->cancel();
    setNoticeName(NoticeName::preset, presetName);
    setState(S::showingPresetChanged);
    startNoticeHideTask(S::showingPresetChanged, presetNoticeDuration, NoticeName::preset);
}

void DictationManager::showOfflineIndicator()
{
    showTransientState(DictationState::showingOffline);
}

void DictationManager::showOnlineIndicator()
{
    showTransientState(DictationState::showingOnline);
}

void DictationManager::showModelChanged(const QString& displayName)
{
    showNameChange(displayName, NoticeName::model, DictationState::showingModelChanged);
}

void DictationManager::showOfflineModelChanged(const QString& displayName)
{
    showNameChange(displayName, NoticeName::offlineModel, DictationState::showingOfflineModelChanged);
}

void DictationManager::offerOfflineModel()
{
    // Not an error of a dictation: the engine's state and error stay as they are.
    ErrorRecoveryPanel::shared().show(DictationErrorInfo::modelNotDownloaded());
}

void DictationManager::offerVoiceActivationModel()
{
    ErrorRecoveryPanel::shared().show(DictationErrorInfo::voiceActivationModelNotDownloaded());
}

void DictationManager::tellVoiceActivationStopped(bool modelFailed)
{
    ErrorRecoveryPanel::shared().show(DictationErrorInfo::voiceActivationStopped(modelFailed));
}

void DictationManager::showTransientState(DictationState notice)
{
    using S = DictationState;
    if (!oneOf(m_state, { S::idle, S::showingOffline, S::showingOnline }))
        return;
    if (m_notificationHideTask)
        m_notificationHideTask->cancel();
    auto& preview = RealtimePreviewController::shared();
    preview.setFrozenText(QString());
    preview.setProcessingStyleName(QString());
    setState(notice);
    startNoticeHideTask(notice, shortNoticeDuration, NoticeName::none);
}

void DictationManager::showNameChange(const QString& name, NoticeName field, DictationState notice)
{
    using S = DictationState;
    if (!oneOf(m_state, { S::idle, S::success, S::error, S::showingOffline, S::showingOnline, S::showingPresetChanged,
                          S::showingModelChanged, S::showingOfflineModelChanged }))
        return;
    if (m_state == S::error)
        ErrorRecoveryPanel::shared().dismiss(true);
    if (m_notificationHideTask)
        m_notificationHideTask->cancel();
    setNoticeName(field, name);
    setState(notice);
    startNoticeHideTask(notice, shortNoticeDuration, field);
}

void DictationManager::startNoticeHideTask(DictationState notice, Milliseconds duration, NoticeName field)
{
    m_notificationHideTask = std::make_shared<CancelSource>();
    hideNoticeAfter(notice, duration, field, m_notificationHideTask->token());
}

QCoro::Task<> DictationManager::hideNoticeAfter(DictationState notice, Milliseconds duration, NoticeName field,
                                                CancelToken token)
{
    QPointer<DictationManager> self(this);
    const bool elapsed = co_await Clock::shared().sleep(duration, token);
    if (!self || !elapsed || token.isCancelled())
        co_return;
    if (m_state != notice)
        co_return;
    setState(DictationState::idle);
    setNoticeName(field, QString());
}

void DictationManager::setNoticeName(NoticeName field, const QString& name)
{
    switch (field) {
    case NoticeName::preset:
        assignPublished(m_presetChangedName, name, &DictationManager::presetChangedNameChanged);
        break;
    case NoticeName::model:
        assignPublished(m_modelChangedName, name, &DictationManager::modelChangedNameChanged);
        break;
    case NoticeName::offlineModel:
        assignPublished(m_offlineModelChangedName, name, &DictationManager::offlineModelChangedNameChanged);
        break;
    case NoticeName::none:
        break;
    }
}

} // namespace parlen
