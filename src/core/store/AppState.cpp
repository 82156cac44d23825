#include "core/store/AppState.h"

#include "base/Json.h"
#include "base/Log.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/DictationNotices.h"
#include "core/services/MessageService.h"
#include "core/store/CloudModels.h"
#include "platform/AppShell.h"
#include "platform/SettingsStore.h"

#include <QPointer>
#include <QScopeGuard>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorofuture.h>

namespace parlen {

namespace {
// How long a quit waits for the start-up load of the history (a keyring
// that answers slowly) before it ends without writing what was held for it.
constexpr int startUpLoadWaitAtQuitMs = 10000;

std::function<void(const QString&)>& startupTrace()
{
    static std::function<void(const QString&)> trace;
    return trace;
}
} // namespace

AppState::AppState()
{
    m_historyWriter.setMaxThreadCount(1);
    m_libraryWriter.setMaxThreadCount(1);
}

AppState::~AppState()
{
    // The worker reads the settings and the keyring; let it finish first.
    // Polled: waiting on the future itself would run a read that has not
    // started yet here, on this thread.
    waitForLoadWorker(m_historyLoad, QDeadlineTimer(QDeadlineTimer::Forever));
    waitForLoadWorker(m_historyRetry, QDeadlineTimer(QDeadlineTimer::Forever));
    // A write under way is finished, never cut off.
    m_historyWriter.waitForDone();
    m_libraryWriter.waitForDone();
}

AppState& AppState::shared()
{
    AppState& state = Registry<AppState>::get();
    state.start();
    return state;
}

void AppState::setStartupTrace(std::function<void(const QString&)> trace)
{
    startupTrace() = std::move(trace);
}

void AppState::trace(const char* step)
{
    if (startupTrace())
        startupTrace()(QString::fromLatin1(step));
}

const QList<AppState::SettingInfo>& AppState::settingsTable()
{
    static const QList<SettingInfo> table = {
    { "selectedPresetId", "selectedPresetId", QVariant::fromValue<QString>(QStringLiteral("")) },
    { "triggerKey", "triggerKey", QVariant::fromValue<QString>(QStringLiteral("rightCommand")) },
    { "commandTriggerKey", "commandTriggerKey", QVariant::fromValue<QString>(QStringLiteral("control")) },
    { "holdDelay", "holdDelay", QVariant::fromValue<double>(0.5) },
    { "doubleTapEnabled", "doubleTapEnabled", QVariant::fromValue<bool>(true) },
    { "autoInsertText", "autoInsertText", QVariant::fromValue<bool>(true) },
    { "autoCopyToClipboard", "autoCopyToClipboard", QVariant::fromValue<bool>(false) },
    { "language", "language", QVariant::fromValue<QString>(QStringLiteral("cs")) },
    { "secondaryLanguage", "secondaryLanguage", QVariant::fromValue<QString>(QStringLiteral("en-US")) },
    { "dualLanguageMode", "dualLanguageMode", QVariant::fromValue<bool>(false) },
    { "communityStatsEnabled", "communityStatsEnabled", QVariant::fromValue<bool>(false) },
    { "textProcessingService", "textProcessingService", QVariant::fromValue<QString>(QStringLiteral("openai")) },
    { "textProcessingModelId", "textProcessingModel", QVariant::fromValue<QString>(QString::fromLatin1(cloud_models::defaultRewriteModel)) },
    { "offlineModeEnabled", "offlineModeEnabled", QVariant::fromValue<bool>(false) },
    { "selectedLocalModel", "selectedLocalModel", QVariant::fromValue<QString>(QStringLiteral("qwen25_7b")) },
    { "transcriptionMode", "transcriptionMode", QVariant::fromValue<QString>(QStringLiteral("soniox")) },
    { "soundFeedbackEnabled", "soundFeedbackEnabled", QVariant::fromValue<bool>(true) },
    { "postDictationPanelEnabled", "postDictationPanelEnabled", QVariant::fromValue<bool>(false) },
    { "voiceActivationEnabled", "voiceActivationEnabled", QVariant::fromValue<bool>(false) },
    { "voiceActivationWakePhrase", "voiceActivationWakePhrase", QVariant::fromValue<QString>(QStringLiteral("spusť diktování")) },
    { "voiceActivationStopPhrase", "voiceActivationStopPhrase", QVariant::fromValue<QString>(QStringLiteral("zastav diktování")) },
    { "voiceActivationCancelPhrase", "voiceActivationCancelPhrase", QVariant::fromValue<QString>(QStringLiteral("zruš diktování")) },
    { "postDictationVoiceCopyPhrase", "postDictationVoiceCopyPhrase", QVariant::fromValue<QString>(QStringLiteral("kopíruj text")) },
    { "postDictationVoiceDeletePhrase", "postDictationVoiceDeletePhrase", QVariant::fromValue<QString>(QStringLiteral("smaž text")) },
    { "sonioxLanguage", "sonioxLanguage", QVariant::fromValue<QString>(QStringLiteral("auto")) },
    { "sonioxSpeedLevel", "sonioxSpeedLevel", QVariant::fromValue<qint64>(2) },
    { "sonioxPreviewEnabled", "sonioxPreviewEnabled", QVariant::fromValue<bool>(true) },
    { "offlinePreviewEnabled", "offlinePreviewEnabled", QVariant::fromValue<bool>(true) },
    { "appearanceMode", "appearanceMode", QVariant::fromValue<QString>(QStringLiteral("system")) },
    { "fileLoggingEnabled", "fileLoggingEnabled", QVariant::fromValue<bool>(false) },
    };
    return table;
}

void AppState::start()
{
    if (m_started)
        return;
    m_started = true;

    trace("migrateRetiredModels");
    cloud_models::migrateRetiredModels();
    trace("loadPresets");
    loadPresets();
    trace("migrateEmailPreset");
    migrateEmailPreset();
    trace("removeOldPromptPreset");
    removeOldPromptPreset();
    trace("loadDictionary");
    loadDictionary();
    trace("loadTextExpansions");
    loadTextExpansions();
    trace("restoreSelectedPreset");
    restoreSelectedPreset();
    trace("applyAppearance");
    applyAppearance();
    trace("setActivationPolicy");
    AppShell::shared().keepRunningWithoutWindows();
    trace("setFileLogging");
    FileLogger::shared().setEnabled(fileLoggingEnabled());
    trace("loadHistory");
    loadHistoryAtStartup();
    trace("startNetworkMonitoring");
    startNetworkMonitoring();
    trace("preloadOfflineModel");
    preloadOfflineModelIfNeeded();
    trace("messageService");
    MessageService::shared();
}

void AppState::setIsRecording(bool value)
{
    if (m_isRecording == value)
        return;
    m_isRecording = value;
    emit isRecordingChanged();
}

void AppState::restoreSelectedPreset()
{
    const QString stored = selectedPresetId();
    for (const Preset& preset : std::as_const(m_presets)) {
        if (json::uuidString(preset.id) == stored) {
            m_selectedPreset = preset;
            emit selectedPresetChanged();
            return;
        }
    }
    if (!m_presets.isEmpty()) {
        m_selectedPreset = m_presets.first();
        setSelectedPresetId(json::uuidString(m_presets.first().id));
        emit selectedPresetChanged();
    }
}

void AppState::selectPreset(const Preset& preset, bool showNotification)
{
    const std::optional<QUuid> previous = m_selectedPreset ? std::optional<QUuid>(m_selectedPreset->id) : std::nullopt;
    m_selectedPreset = preset;
    setSelectedPresetId(json::uuidString(preset.id));
    emit selectedPresetChanged();
    if (showNotification && (!previous || *previous != preset.id))
        DictationNotices::shared().showPresetChanged(preset.displayShortName());
}

void AppState::selectPresetForContext(const Preset& preset)
{
    m_selectedPreset = preset;
    emit selectedPresetChanged();
}

std::optional<Preset> AppState::ownPreset() const
{
    const QString stored = selectedPresetId();
    for (const Preset& preset : m_presets) {
        if (json::uuidString(preset.id) == stored)
            return preset;
    }
    return m_selectedPreset;
}

void AppState::selectPresetByIndex(int index, bool showNotification)
{
    if (index < 0 || index >= m_presets.size())
        return;
    selectPreset(m_presets.at(index), showNotification);
}

void AppState::applyAppearance()
{
    const QString mode = appearanceMode();
    if (mode == QLatin1String("light"))
        AppShell::shared().setAppearance(AppShell::Appearance::light);
    else if (mode == QLatin1String("dark"))
        AppShell::shared().setAppearance(AppShell::Appearance::dark);
    else
        AppShell::shared().setAppearance(AppShell::Appearance::system);
}

void AppState::flushPendingWrites()
{
    m_savePresetsWorkItem.flush();
    m_saveDictionaryWorkItem.flush();
    m_saveTextExpansionsWorkItem.flush();
    waitForLibraryWrites();
    // History writes asked for while the start-up load still runs are held
    // until its result has been taken on this thread: the worker gets a
    // moment to end, and its result is taken here, so they are merged and
    // written rather than lost. The worker may already have finished with its
    // result still on its way here. The event loop does not run meanwhile: a
    // quit in the middle of ending (the display gone) must not run the rest
    // of the program again.
    if ((m_heldHistoryWrite || m_saveHistoryWorkItem.isPending()) && m_historyLoadState == HistoryLoadState::pending
        && m_historyLoadStarted && waitForLoadWorker(m_historyLoad, QDeadlineTimer(startUpLoadWaitAtQuitMs)))
        takeStartUpLoad(m_historyLoad.result());
    // The same for a read of a history that could not be read, begun by an
    // earlier write and still under way: what this session holds then goes
    // into the history rather than aside. The quit begins no read of its own:
    // the keyring may not answer, and with no read to wait for, what waits
    // is kept aside for the next start.
    const QScopeGuard endOfQuitWrites([this] { m_writingForQuit = false; });
    m_writingForQuit = true;
    const bool heldForTheHistory = m_saveHistoryWorkItem.isPending() || !m_historyWriteFailure.isEmpty();
    if (heldForTheHistory && m_historyLoadState == HistoryLoadState::blocked && m_historyRetrying
        && waitForLoadWorker(m_historyRetry, QDeadlineTimer(startUpLoadWaitAtQuitMs)))
        takeHistoryRetry(m_historyRetries, m_historyRetry.result());
    // A history whose last write failed (a full disk) is tried once more with
    // everything this session holds.
    if (m_historyLoadState != HistoryLoadState::pending && !m_saveHistoryWorkItem.isPending()
        && ((m_historyLoadState == HistoryLoadState::loaded && !m_historyWriteFailure.isEmpty()) || m_historyRecordsNotKept > 0
            || m_historyDeletionsNotKept > 0))
        saveHistory(false);
    m_saveHistoryWorkItem.flush();
    // The start-up load has still not ended (its keyring read has not been
    // answered): what this session holds is kept aside, as for a history that
    // could not be read, and taken in at the next start that reads it.
    if (m_heldHistoryWrite && m_historyLoadState == HistoryLoadState::pending) {
        m_heldHistoryWrite.reset();
        log(QStringLiteral("[AppState] ⚠️ The stored history was not read before quitting; this session's records are kept "
                           "aside until it can be"));
        startHistoryWrite(false, false, std::nullopt);
    }
    // The writes under way on the writer thread end before the program does.
    finishHistoryWrites();
    SettingsStore::shared().sync();
}

void AppState::writePendingLibrary()
{
    m_savePresetsWorkItem.flush();
    m_saveDictionaryWorkItem.flush();
    m_saveTextExpansionsWorkItem.flush();
    waitForLibraryWrites();
    SettingsStore::shared().sync();
}

// ---- settings ----

QString AppState::selectedPresetId() const
{
    return SettingsStore::shared().string(QStringLiteral("selectedPresetId"), QStringLiteral(""));
}

void AppState::setSelectedPresetId(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("selectedPresetId"), QVariant::fromValue(value));
    emit selectedPresetIdChanged();
}

QString AppState::triggerKey() const
{
    return SettingsStore::shared().string(QStringLiteral("triggerKey"), QStringLiteral("rightCommand"));
}

void AppState::setTriggerKey(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("triggerKey"), QVariant::fromValue(value));
    emit triggerKeyChanged();
}

QString AppState::commandTriggerKey() const
{
    return SettingsStore::shared().string(QStringLiteral("commandTriggerKey"), QStringLiteral("control"));
}

void AppState::setCommandTriggerKey(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("commandTriggerKey"), QVariant::fromValue(value));
    emit commandTriggerKeyChanged();
}

double AppState::holdDelay() const
{
    return SettingsStore::shared().real(QStringLiteral("holdDelay"), 0.5);
}

void AppState::setHoldDelay(double value)
{
    SettingsStore::shared().setValue(QStringLiteral("holdDelay"), QVariant::fromValue(value));
    emit holdDelayChanged();
}

bool AppState::doubleTapEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("doubleTapEnabled"), true);
}

void AppState::setDoubleTapEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("doubleTapEnabled"), QVariant::fromValue(value));
    emit doubleTapEnabledChanged();
}

bool AppState::autoInsertText() const
{
    return SettingsStore::shared().boolean(QStringLiteral("autoInsertText"), true);
}

void AppState::setAutoInsertText(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("autoInsertText"), QVariant::fromValue(value));
    emit autoInsertTextChanged();
}

bool AppState::autoCopyToClipboard() const
{
    return SettingsStore::shared().boolean(QStringLiteral("autoCopyToClipboard"), false);
}

void AppState::setAutoCopyToClipboard(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("autoCopyToClipboard"), QVariant::fromValue(value));
    emit autoCopyToClipboardChanged();
}

QString AppState::language() const
{
    return SettingsStore::shared().string(QStringLiteral("language"), QStringLiteral("cs"));
}

void AppState::setLanguage(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("language"), QVariant::fromValue(value));
    emit languageChanged();
}

QString AppState::secondaryLanguage() const
{
    return SettingsStore::shared().string(QStringLiteral("secondaryLanguage"), QStringLiteral("en-US"));
}

void AppState::setSecondaryLanguage(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("secondaryLanguage"), QVariant::fromValue(value));
    emit secondaryLanguageChanged();
}

bool AppState::dualLanguageMode() const
{
    return SettingsStore::shared().boolean(QStringLiteral("dualLanguageMode"), false);
}

void AppState::setDualLanguageMode(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("dualLanguageMode"), QVariant::fromValue(value));
    emit dualLanguageModeChanged();
}

bool AppState::communityStatsEnabled() const
{
    // Nothing is shared until the user switches it on; a stored choice stays.
    return SettingsStore::shared().boolean(QStringLiteral("communityStatsEnabled"), false);
}

void AppState::setCommunityStatsEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("communityStatsEnabled"), QVariant::fromValue(value));
    emit communityStatsEnabledChanged();
}

QString AppState::textProcessingService() const
{
    return SettingsStore::shared().string(QStringLiteral("textProcessingService"), QStringLiteral("openai"));
}

void AppState::setTextProcessingService(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("textProcessingService"), QVariant::fromValue(value));
    emit textProcessingServiceChanged();
}

QString AppState::textProcessingModelId() const
{
    return SettingsStore::shared().string(QStringLiteral("textProcessingModel"), QString::fromLatin1(cloud_models::defaultRewriteModel));
}

void AppState::setTextProcessingModelId(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("textProcessingModel"), QVariant::fromValue(value));
    emit textProcessingModelIdChanged();
}

bool AppState::offlineModeEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("offlineModeEnabled"), false);
}

void AppState::setOfflineModeEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("offlineModeEnabled"), QVariant::fromValue(value));
    emit offlineModeEnabledChanged();
}

QString AppState::selectedLocalModel() const
{
    return SettingsStore::shared().string(QStringLiteral("selectedLocalModel"), QStringLiteral("qwen25_7b"));
}

void AppState::setSelectedLocalModel(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("selectedLocalModel"), QVariant::fromValue(value));
    emit selectedLocalModelChanged();
}

QString AppState::transcriptionMode() const
{
    return SettingsStore::shared().string(QStringLiteral("transcriptionMode"), QStringLiteral("soniox"));
}

void AppState::setTranscriptionMode(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("transcriptionMode"), QVariant::fromValue(value));
    emit transcriptionModeChanged();
}

bool AppState::soundFeedbackEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("soundFeedbackEnabled"), true);
}

void AppState::setSoundFeedbackEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("soundFeedbackEnabled"), QVariant::fromValue(value));
    emit soundFeedbackEnabledChanged();
}

bool AppState::postDictationPanelEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("postDictationPanelEnabled"), false);
}

void AppState::setPostDictationPanelEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("postDictationPanelEnabled"), QVariant::fromValue(value));
    emit postDictationPanelEnabledChanged();
}

bool AppState::voiceActivationEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("voiceActivationEnabled"), false);
}

void AppState::setVoiceActivationEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("voiceActivationEnabled"), QVariant::fromValue(value));
    emit voiceActivationEnabledChanged();
}

QString AppState::voiceActivationWakePhrase() const
{
    return SettingsStore::shared().string(QStringLiteral("voiceActivationWakePhrase"), QStringLiteral("spusť diktování"));
}

void AppState::setVoiceActivationWakePhrase(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("voiceActivationWakePhrase"), QVariant::fromValue(value));
    emit voiceActivationWakePhraseChanged();
}

QString AppState::voiceActivationStopPhrase() const
{
    return SettingsStore::shared().string(QStringLiteral("voiceActivationStopPhrase"), QStringLiteral("zastav diktování"));
}

void AppState::setVoiceActivationStopPhrase(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("voiceActivationStopPhrase"), QVariant::fromValue(value));
    emit voiceActivationStopPhraseChanged();
}

QString AppState::voiceActivationCancelPhrase() const
{
    return SettingsStore::shared().string(QStringLiteral("voiceActivationCancelPhrase"), QStringLiteral("zruš diktování"));
}

void AppState::setVoiceActivationCancelPhrase(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("voiceActivationCancelPhrase"), QVariant::fromValue(value));
    emit voiceActivationCancelPhraseChanged();
}

QString AppState::postDictationVoiceCopyPhrase() const
{
    return SettingsStore::shared().string(QStringLiteral("postDictationVoiceCopyPhrase"), QStringLiteral("kopíruj text"));
}

void AppState::setPostDictationVoiceCopyPhrase(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("postDictationVoiceCopyPhrase"), QVariant::fromValue(value));
    emit postDictationVoiceCopyPhraseChanged();
}

QString AppState::postDictationVoiceDeletePhrase() const
{
    return SettingsStore::shared().string(QStringLiteral("postDictationVoiceDeletePhrase"), QStringLiteral("smaž text"));
}

void AppState::setPostDictationVoiceDeletePhrase(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("postDictationVoiceDeletePhrase"), QVariant::fromValue(value));
    emit postDictationVoiceDeletePhraseChanged();
}

QString AppState::sonioxLanguage() const
{
    return SettingsStore::shared().string(QStringLiteral("sonioxLanguage"), QStringLiteral("auto"));
}

void AppState::setSonioxLanguage(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("sonioxLanguage"), QVariant::fromValue(value));
    emit sonioxLanguageChanged();
}

qint64 AppState::sonioxSpeedLevel() const
{
    return SettingsStore::shared().integer(QStringLiteral("sonioxSpeedLevel"), 2);
}

void AppState::setSonioxSpeedLevel(qint64 value)
{
    SettingsStore::shared().setValue(QStringLiteral("sonioxSpeedLevel"), QVariant::fromValue(value));
    emit sonioxSpeedLevelChanged();
}

bool AppState::sonioxPreviewEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("sonioxPreviewEnabled"), true);
}

void AppState::setSonioxPreviewEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("sonioxPreviewEnabled"), QVariant::fromValue(value));
    emit sonioxPreviewEnabledChanged();
}

bool AppState::offlinePreviewEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("offlinePreviewEnabled"), true);
}

void AppState::setOfflinePreviewEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("offlinePreviewEnabled"), QVariant::fromValue(value));
    emit offlinePreviewEnabledChanged();
}

QString AppState::appearanceMode() const
{
    return SettingsStore::shared().string(QStringLiteral("appearanceMode"), QStringLiteral("system"));
}

void AppState::setAppearanceMode(const QString& value)
{
    SettingsStore::shared().setValue(QStringLiteral("appearanceMode"), QVariant::fromValue(value));
    // The choice shows at once in every open window, not at the next start.
    applyAppearance();
    emit appearanceModeChanged();
}

bool AppState::fileLoggingEnabled() const
{
    return SettingsStore::shared().boolean(QStringLiteral("fileLoggingEnabled"), false);
}

void AppState::setFileLoggingEnabled(bool value)
{
    SettingsStore::shared().setValue(QStringLiteral("fileLoggingEnabled"), QVariant::fromValue(value));
    emit fileLoggingEnabledChanged();
}

} // namespace parlen
