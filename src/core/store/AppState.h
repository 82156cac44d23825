#pragma once
// The central store: every setting with its default, the user's library
// (presets, dictionary, text expansions), the dictation history and the
// network flags. One instance for the process, made and started on first use
// through `AppState::shared()`. Main thread only.

#include "base/DebouncedSave.h"
#include "core/history/EncryptedStorage.h"
#include "base/Registry.h"
#include "platform/NetworkMonitor.h"
#include "core/history/DictationRecord.h"
#include "core/history/DictationStatistics.h"
#include "core/library/DictionaryEntry.h"
#include "core/library/Preset.h"
#include "core/library/TextExpansion.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QHash>
#include <QDateTime>
#include <QThreadPool>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <optional>

namespace parlen {

class AppState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isRecording READ isRecording WRITE setIsRecording NOTIFY isRecordingChanged)
    Q_PROPERTY(bool isNetworkAvailable READ isNetworkAvailable NOTIFY isNetworkAvailableChanged)
    Q_PROPERTY(bool isAutoOffline READ isAutoOffline NOTIFY isAutoOfflineChanged)
    Q_PROPERTY(QString selectedPresetId READ selectedPresetId WRITE setSelectedPresetId NOTIFY selectedPresetIdChanged)
    Q_PROPERTY(QString triggerKey READ triggerKey WRITE setTriggerKey NOTIFY triggerKeyChanged)
    Q_PROPERTY(QString commandTriggerKey READ commandTriggerKey WRITE setCommandTriggerKey NOTIFY commandTriggerKeyChanged)
    Q_PROPERTY(double holdDelay READ holdDelay WRITE setHoldDelay NOTIFY holdDelayChanged)
    Q_PROPERTY(bool doubleTapEnabled READ doubleTapEnabled WRITE setDoubleTapEnabled NOTIFY doubleTapEnabledChanged)
    Q_PROPERTY(bool autoInsertText READ autoInsertText WRITE setAutoInsertText NOTIFY autoInsertTextChanged)
    Q_PROPERTY(bool autoCopyToClipboard READ autoCopyToClipboard WRITE setAutoCopyToClipboard NOTIFY autoCopyToClipboardChanged)
    Q_PROPERTY(QString language READ language WRITE setLanguage NOTIFY languageChanged)
    Q_PROPERTY(QString secondaryLanguage READ secondaryLanguage WRITE setSecondaryLanguage NOTIFY secondaryLanguageChanged)
    Q_PROPERTY(bool dualLanguageMode READ dualLanguageMode WRITE setDualLanguageMode NOTIFY dualLanguageModeChanged)
    Q_PROPERTY(bool communityStatsEnabled READ communityStatsEnabled WRITE setCommunityStatsEnabled NOTIFY communityStatsEnabledChanged)
    Q_PROPERTY(QString textProcessingService READ textProcessingService WRITE setTextProcessingService NOTIFY textProcessingServiceChanged)
    Q_PROPERTY(QString textProcessingModelId READ textProcessingModelId WRITE setTextProcessingModelId NOTIFY textProcessingModelIdChanged)
    Q_PROPERTY(bool offlineModeEnabled READ offlineModeEnabled WRITE setOfflineModeEnabled NOTIFY offlineModeEnabledChanged)
    Q_PROPERTY(QString selectedLocalModel READ selectedLocalModel WRITE setSelectedLocalModel NOTIFY selectedLocalModelChanged)
    Q_PROPERTY(QString transcriptionMode READ transcriptionMode WRITE setTranscriptionMode NOTIFY transcriptionModeChanged)
    Q_PROPERTY(bool soundFeedbackEnabled READ soundFeedbackEnabled WRITE setSoundFeedbackEnabled NOTIFY soundFeedbackEnabledChanged)
    Q_PROPERTY(bool postDictationPanelEnabled READ postDictationPanelEnabled WRITE setPostDictationPanelEnabled NOTIFY postDictationPanelEnabledChanged)
    Q_PROPERTY(bool voiceActivationEnabled READ voiceActivationEnabled WRITE setVoiceActivationEnabled NOTIFY voiceActivationEnabledChanged)
    Q_PROPERTY(QString voiceActivationWakePhrase READ voiceActivationWakePhrase WRITE setVoiceActivationWakePhrase NOTIFY voiceActivationWakePhraseChanged)
    Q_PROPERTY(QString voiceActivationStopPhrase READ voiceActivationStopPhrase WRITE setVoiceActivationStopPhrase NOTIFY voiceActivationStopPhraseChanged)
    Q_PROPERTY(QString voiceActivationCancelPhrase READ voiceActivationCancelPhrase WRITE setVoiceActivationCancelPhrase NOTIFY voiceActivationCancelPhraseChanged)
    Q_PROPERTY(QString postDictationVoiceCopyPhrase READ postDictationVoiceCopyPhrase WRITE setPostDictationVoiceCopyPhrase NOTIFY postDictationVoiceCopyPhraseChanged)
    Q_PROPERTY(QString postDictationVoiceDeletePhrase READ postDictationVoiceDeletePhrase WRITE setPostDictationVoiceDeletePhrase NOTIFY postDictationVoiceDeletePhraseChanged)
    Q_PROPERTY(QString sonioxLanguage READ sonioxLanguage WRITE setSonioxLanguage NOTIFY sonioxLanguageChanged)
    Q_PROPERTY(qint64 sonioxSpeedLevel READ sonioxSpeedLevel WRITE setSonioxSpeedLevel NOTIFY sonioxSpeedLevelChanged)
    Q_PROPERTY(bool sonioxPreviewEnabled READ sonioxPreviewEnabled WRITE setSonioxPreviewEnabled NOTIFY sonioxPreviewEnabledChanged)
    Q_PROPERTY(bool offlinePreviewEnabled READ offlinePreviewEnabled WRITE setOfflinePreviewEnabled NOTIFY offlinePreviewEnabledChanged)
    Q_PROPERTY(QString appearanceMode READ appearanceMode WRITE setAppearanceMode NOTIFY appearanceModeChanged)
    Q_PROPERTY(bool fileLoggingEnabled READ fileLoggingEnabled WRITE setFileLoggingEnabled NOTIFY fileLoggingEnabledChanged)

public:
    AppState();
    ~AppState() override;

    // The one store, started on first use.
    static AppState& shared();

    // Runs the start-up sequence once; later calls do nothing.
    void start();
    bool isStarted() const { return m_started; }

    // A setting: its property name, its key in the settings file and its default.
    struct SettingInfo {
        const char* property;
        const char* key;
        QVariant defaultValue;
    };
    static const QList<SettingInfo>& settingsTable();

    // ---- published state ----
    bool isRecording() const { return m_isRecording; }
    void setIsRecording(bool value);
    const std::optional<Preset>& selectedPreset() const { return m_selectedPreset; }
    const QList<Preset>& presets() const { return m_presets; }
    const QList<DictionaryEntry>& dictionary() const { return m_dictionary; }
    const QList<TextExpansion>& textExpansions() const { return m_textExpansions; }
    const QList<DictationRecord>& history() const { return m_history; }
    bool isNetworkAvailable() const { return m_isNetworkAvailable; }
    bool isAutoOffline() const { return m_isAutoOffline; }

    // ---- settings ----
    QString selectedPresetId() const;
    void setSelectedPresetId(const QString& value);
    QString triggerKey() const;
    void setTriggerKey(const QString& value);
    QString commandTriggerKey() const;
    void setCommandTriggerKey(const QString& value);
    double holdDelay() const;
    void setHoldDelay(double value);
    bool doubleTapEnabled() const;
    void setDoubleTapEnabled(bool value);
    bool autoInsertText() const;
    void setAutoInsertText(bool value);
    bool autoCopyToClipboard() const;
    void setAutoCopyToClipboard(bool value);
    QString language() const;
    void setLanguage(const QString& value);
    QString secondaryLanguage() const;
    void setSecondaryLanguage(const QString& value);
    bool dualLanguageMode() const;
    void setDualLanguageMode(bool value);
    bool communityStatsEnabled() const;
    void setCommunityStatsEnabled(bool value);
    QString textProcessingService() const;
    void setTextProcessingService(const QString& value);
    QString textProcessingModelId() const;
    void setTextProcessingModelId(const QString& value);
    bool offlineModeEnabled() const;
    void setOfflineModeEnabled(bool value);
    QString selectedLocalModel() const;
    void setSelectedLocalModel(const QString& value);
    QString transcriptionMode() const;
    void setTranscriptionMode(const QString& value);
    bool soundFeedbackEnabled() const;
    void setSoundFeedbackEnabled(bool value);
    bool postDictationPanelEnabled() const;
    void setPostDictationPanelEnabled(bool value);
    bool voiceActivationEnabled() const;
    void setVoiceActivationEnabled(bool value);
    QString voiceActivationWakePhrase() const;
    void setVoiceActivationWakePhrase(const QString& value);
    QString voiceActivationStopPhrase() const;
    void setVoiceActivationStopPhrase(const QString& value);
    QString voiceActivationCancelPhrase() const;
    void setVoiceActivationCancelPhrase(const QString& value);
    QString postDictationVoiceCopyPhrase() const;
    void setPostDictationVoiceCopyPhrase(const QString& value);
    QString postDictationVoiceDeletePhrase() const;
    void setPostDictationVoiceDeletePhrase(const QString& value);
    QString sonioxLanguage() const;
    void setSonioxLanguage(const QString& value);
    qint64 sonioxSpeedLevel() const;
    void setSonioxSpeedLevel(qint64 value);
    bool sonioxPreviewEnabled() const;
    void setSonioxPreviewEnabled(bool value);
    bool offlinePreviewEnabled() const;
    void setOfflinePreviewEnabled(bool value);
    QString appearanceMode() const;
    void setAppearanceMode(const QString& value);
    bool fileLoggingEnabled() const;
    void setFileLoggingEnabled(bool value);

    // ---- selection and appearance ----
    // The user's choice: in use from now on and stored, so the next start
    // selects it again.
    void selectPreset(const Preset& preset, bool showNotification);
    // A preset a rule chose for the program in front: in use like the user's
    // choice, but not stored; the stored selection stays the user's own
    // preset, which the next start (and an earlier version) selects.
    void selectPresetForContext(const Preset& preset);
    // The preset the user chose: the stored selection while it names a
    // preset, else the one in use.
    std::optional<Preset> ownPreset() const;
    void selectPresetByIndex(int index, bool showNotification);
    void applyAppearance();

    // ---- library: editing; each list is written 0.5 s after its last change ----
    // An update is stamped after the copy it replaces, whatever that copy's stamp (`editTimeAfter`).
    void addPreset(const Preset& preset);
    void updatePreset(const Preset& preset);
    void deletePreset(const Preset& preset);
    void duplicatePreset(const Preset& preset);
    void setPresetEnabled(const Preset& preset, bool enabled);
    void addDictionaryEntry(const DictionaryEntry& entry);
    void updateDictionaryEntry(const DictionaryEntry& entry);
    void deleteDictionaryEntry(const DictionaryEntry& entry);
    void addTextExpansion(const TextExpansion& expansion);
    void updateTextExpansion(const TextExpansion& expansion);
    void deleteTextExpansion(const TextExpansion& expansion);
    // Replace a list as a whole (library tabs, sync merge, import); the caller then schedules its save.
    void setPresets(QList<Preset> presets);
    void setDictionary(QList<DictionaryEntry> dictionary);
    void setTextExpansions(QList<TextExpansion> textExpansions);
    // Schedule the write of a whole list. With `shouldSync` the write queues the
    // list's records for sync: those in `changedIds`, or all of them without a set.
    void savePresets(bool shouldSync, const DebouncedSave::ChangedIds& changedIds = std::nullopt);
    void saveDictionary(bool shouldSync, const DebouncedSave::ChangedIds& changedIds = std::nullopt);
    void saveTextExpansions(bool shouldSync, const DebouncedSave::ChangedIds& changedIds = std::nullopt);

    // ---- library: defaults and the interface language ----
    // The default expansions (date, time, date and time) in the current interface language.
    static QList<TextExpansion> defaultTextExpansions();
    // Rewrite the texts of the built-in presets and of the default expansions
    // for the current interface language (texts the user edited are kept).
    void refreshDefaultPresetsLocalization();
    void refreshTextExpansionsLocalization();

    // ---- transcript clean-up ----
    // Words and phrases close to an enabled dictionary entry take its spelling.
    QString applyDictionaryCorrections(const QString& text) const;
    static QString applyDictionaryCorrection(const QString& word, const QString& text);
    static QString capitalizeIfSentenceStart(const QString& word, qsizetype position, const QString& text);
    // Trigger phrases of enabled expansions are replaced by their filled-in texts, longest trigger first.
    QString applyTextExpansions(const QString& text) const;

    // Both steps on a snapshot of what they need, for a worker thread: a long
    // transcript takes a while. The clipboard is read here, on the main
    // thread, only when an enabled expansion may put it in.
    struct CleanUp {
        QList<QString> dictionaryWords;
        QList<TextExpansion> expansions; // enabled, longest trigger first
        bool presetActive = false;
        QDateTime localNow;
        QString clipboard;
        // Corrections, then expansions; `correctedOnly` gets the text between the two.
        QString run(const QString& text, QString* correctedOnly = nullptr) const;
    };
    CleanUp cleanUpSnapshot() const;

    // ---- history (newest first) ----
    // What a save keeps: records of the last year, at most this many of the newest.
    static constexpr int maxSavedRecords = 10000;
    // Settings key: names of the pending history files that cannot be opened and that the user has been told of.
    static inline const QString unopenedPendingFilesToldKey = QStringLiteral("parlen_history_unopened_kept_files_told");
    static QDateTime historyRetentionCutoff();
    void addRecord(const DictationRecord& record);
    // The record keeps its `modifiedAt` when that is later than the copy here; else it is stamped after that copy.
    void updateRecord(const DictationRecord& record);
    // Deleting records also deletes their saved recordings.
    void deleteRecord(const QUuid& id);
    // Deletes several records at once: the same as deleting them one by one, with one change signal.
    void deleteRecords(const QList<QUuid>& ids);
    void clearHistory();
    // Replaces the list as a whole (sync merge, backup import) and drops the cached statistics; the caller then calls saveHistory.
    void setHistory(QList<DictationRecord> history);
    // Schedules the debounced write of the history file (0.5 s after the last call).
    void saveHistory(bool shouldSync, const DebouncedSave::ChangedIds& changedRecordIds = std::nullopt);
    // Totals over the whole history, cached for an hour.
    DictationStatistics statistics();
    ExtendedStatistics extendedStatistics();
    // True once the stored history has been read (or found absent) and may be written.
    bool isHistoryLoaded() const { return m_historyLoadState == HistoryLoadState::loaded; }
    // Reads the stored history now if it has not been read, without holding up this thread: the start-up load is
    // awaited, a read that failed is tried again on a worker, and the event loop runs meanwhile (what arrives then
    // follows the usual rules). True when it is loaded; fetched records are merged only into the loaded history.
    QCoro::Task<bool> readHistory();
    // False while the deletion of record `id` made in this session has not reached the history file.
    bool isHistoryDeletionStored(const QUuid& id) const { return !m_unstoredDeletions.contains(id); }

    // Writes everything that is waiting to be written (on quit).
    void flushPendingWrites();
    // Writes the library lists that are waiting to be written, now, and waits until they are stored.
    void writePendingLibrary();
    // Waits until the library lists whose writes have fallen due are stored
    // (they are encoded and stored on a writer thread); a write still waiting
    // for its moment goes on waiting.
    void waitForLibraryWrites();
    // Writes the history now if a write is waiting and waits for the writes
    // under way; nothing when the history is stored, else why it is not (not
    // read yet, keyring locked, disk error).
    std::optional<QString> writePendingHistory();
    // Records of the session (added or changed) that are neither in
    // the history file nor kept for it until it can be read (the last write
    // failed, and so did keeping them aside: a full or read-only disk, a
    // locked keyring and no key to keep them with): lost when the program
    // ends, so the user is told.
    qsizetype historyRecordsNotKept() const { return m_historyRecordsNotKept; }
    // Records deleted in the session whose deletion is stored in the same way
    // nowhere: they are back at the next start, so the user is told.
    qsizetype historyDeletionsNotKept() const { return m_historyDeletionsNotKept; }
    // Why they are not, as the user is told it (empty when all are kept).
    QString historyNotKeptReason() const;

    // Tests observe the start-up order through this hook: it receives the name
    // of each step as the step begins.
    static void setStartupTrace(std::function<void(const QString& step)> trace);

signals:
    void isRecordingChanged();
    void selectedPresetChanged();
    void presetsChanged();
    void dictionaryChanged();
    void textExpansionsChanged();
    void historyChanged();
    void isNetworkAvailableChanged();
    void isAutoOfflineChanged();
    void selectedPresetIdChanged();
    void triggerKeyChanged();
    void commandTriggerKeyChanged();
    void holdDelayChanged();
    void doubleTapEnabledChanged();
    void autoInsertTextChanged();
    void autoCopyToClipboardChanged();
    void languageChanged();
    void secondaryLanguageChanged();
    void dualLanguageModeChanged();
    void communityStatsEnabledChanged();
    void textProcessingServiceChanged();
    void textProcessingModelIdChanged();
    void offlineModeEnabledChanged();
    void selectedLocalModelChanged();
    void transcriptionModeChanged();
    void soundFeedbackEnabledChanged();
    void postDictationPanelEnabledChanged();
    void voiceActivationEnabledChanged();
    void voiceActivationWakePhraseChanged();
    void voiceActivationStopPhraseChanged();
    void voiceActivationCancelPhraseChanged();
    void postDictationVoiceCopyPhraseChanged();
    void postDictationVoiceDeletePhraseChanged();
    void sonioxLanguageChanged();
    void sonioxSpeedLevelChanged();
    void sonioxPreviewEnabledChanged();
    void offlinePreviewEnabledChanged();
    void appearanceModeChanged();
    void fileLoggingEnabledChanged();

private:
    void trace(const char* step);
    void restoreSelectedPreset();

    // Library loading and migrations.
    void loadPresets();
    void migrateEmailPreset();
    void removeOldPromptPreset();
    void loadDictionary();
    void loadTextExpansions();
    void connectLanguageRefresh();

    // Library writes, run by the debounced saves.
    void writePresets(bool shouldSync, const DebouncedSave::ChangedIds& changedIds);
    void writeDictionary(bool shouldSync, const DebouncedSave::ChangedIds& changedIds);
    void writeTextExpansions(bool shouldSync, const DebouncedSave::ChangedIds& changedIds);
    // Encodes `list` and stores it under `key` on the library writer thread.
    template <typename T>
    void storeListLater(const QString& key, QList<T> list, QByteArray (*encode)(const QList<T>&));

    // History.
    QCoro::Task<> loadHistoryAtStartup();
    static HistoryLoadResult loadHistoryFromStorage();
    // Takes the start-up load's result on this thread and writes what was
    // held for it.
    void takeStartUpLoad(HistoryLoadResult result);
    // Waits, on this thread and without running the event loop, until a load's
    // worker (the start-up load, or a read tried again) has its result, at most until `deadline`.
    static bool waitForLoadWorker(const QFuture<HistoryLoadResult>& load, const QDeadlineTimer& deadline);
    void clearStatisticsCache();
    void writeHistory(bool shouldSync, const DebouncedSave::ChangedIds& changedRecordIds);
    // Starts reading a history that could not be read on a worker, unless such a read is under way; true when
    // it started one.
    bool startHistoryRetry();
    // Has the history read again once the keyring may answer what it refused (unlocked, or back on the bus).
    void retryWhenTheKeyringOpens();
    // Awaits the read under way and takes its result, unless someone else took it.
    QCoro::Task<> finishHistoryRetry();
    // Takes the result of read number `retry`, unless it was taken; true when it loaded the history. What the
    // session kept aside meanwhile is then scheduled to be written into it.
    bool takeHistoryRetry(quint64 retry, HistoryLoadResult result);
    // Records changed (added, edited, set) and not stored or kept since, each
    // with the number of its last change: a write that stores the list
    // handed over takes out only the changes that list holds.
    using UnstoredRecords = QHash<QUuid, quint64>;
    void noteUnstored(const QUuid& id) { m_unstoredRecords.insert(id, ++m_recordChanges); }
    // Where one write goes: the history file when it has been read; a list
    // that does not get there is kept in this session's pending file.
    struct HistoryWriteTarget {
        bool historyReadable = true;
        QString pendingFile;
        QStringList removeOnceStored; // pending files whose records the list holds
        QSet<QUuid> deletedIds; // what the session deleted that the history file may still hold
        UnstoredRecords unstored; // the records changed since they were last stored or kept
    };
    // What one write on the writer thread did.
    struct HistoryWriteOutcome {
        std::optional<HistoryStorageError> error;
        bool stored = false;           // the list is in the history file
        bool keepTried = false;        // it was not, and was sealed in the pending file
        std::optional<HistoryStorageError> keepError;
        QStringList pendingRemoved;
        QSet<QUuid> deletedIds; // the target's: once the list is stored, they stand
        UnstoredRecords unstored; // the target's: once the list is stored or kept, they are
        QList<QUuid> unstoredWritten; // of them, those in the list written
        qsizetype total = 0;           // records in the list handed over
        qsizetype withinRetention = 0; // of them, not older than the retention
        qsizetype written = 0;         // of them, within the cap: the records stored
        bool shouldSync = false;
        QList<QUuid> queued;           // the records to send
    };
    // Keeps what a save keeps and writes it to `storage` (none: only what it would write is worked out).
    static HistoryWriteOutcome sealHistory(EncryptedStorage* storage, QList<DictationRecord> history, QDateTime cutoff,
                                           bool shouldSync, DebouncedSave::ChangedIds changedRecordIds,
                                           HistoryWriteTarget target);
    // Hands the list as it is now to the writer thread.
    void startHistoryWrite(bool historyReadable, bool shouldSync, const DebouncedSave::ChangedIds& changedRecordIds);
    // Takes the outcomes of the writes that have ended, oldest first.
    void takeFinishedHistoryWrites();
    // Waits for every write under way and takes their outcomes.
    void finishHistoryWrites();
    void acceptHistoryWrite(const HistoryWriteOutcome& outcome);
    // Takes out of the unstored records those whose change a stored or kept list held.
    void forgetStoredChanges(const UnstoredRecords& written);
    bool acceptHistoryLoad(HistoryLoadResult result, bool atStartup);
    void reportHistoryProblem(const QString& message);
    // Tells of pending files that cannot be opened, once for each file.
    void reportUnopenedPendingFiles(const QStringList& paths);

    // Network.
    void startNetworkMonitoring();
    void preloadOfflineModelIfNeeded();
    void handleNetworkPathUpdate(const NetworkPath& path);

    bool m_started = false;
    bool m_isRecording = false;
    std::optional<Preset> m_selectedPreset;
    QList<Preset> m_presets;
    QList<DictionaryEntry> m_dictionary;
    QList<TextExpansion> m_textExpansions;
    QList<DictationRecord> m_history;
    bool m_isNetworkAvailable = true;
    bool m_isAutoOffline = false;
    std::unique_ptr<NetworkMonitor> m_networkMonitor;
    double m_statisticsCacheInterval = 3600.0;
    std::optional<DictationStatistics> m_cachedStatistics;
    std::optional<ExtendedStatistics> m_cachedExtendedStatistics;
    std::optional<QDateTime> m_statisticsCacheTime;
    DebouncedSave m_savePresetsWorkItem { this, [this](bool shouldSync, const DebouncedSave::ChangedIds& ids) {
                                             writePresets(shouldSync, ids);
                                         } };
    DebouncedSave m_saveDictionaryWorkItem { this, [this](bool shouldSync, const DebouncedSave::ChangedIds& ids) {
                                                writeDictionary(shouldSync, ids);
                                            } };
    DebouncedSave m_saveTextExpansionsWorkItem { this, [this](bool shouldSync, const DebouncedSave::ChangedIds& ids) {
                                                    writeTextExpansions(shouldSync, ids);
                                                } };
    bool m_languageRefreshConnected = false;
    DebouncedSave m_saveHistoryWorkItem { this, [this](bool shouldSync, const DebouncedSave::ChangedIds& ids) {
                                             writeHistory(shouldSync, ids);
                                         } };
    // The file is written only after it has been read: `pending` until the
    // start-up load ends, `blocked` while it cannot be read (locked keyring).
    enum class HistoryLoadState { pending, loaded, blocked };
    HistoryLoadState m_historyLoadState = HistoryLoadState::pending;
    // The user was told why the history could not be read: said once until it is read. (A file that changed after
    // it was read is read again before anything is said.)
    bool m_historyLoadProblemTold = false;
    // The start-up load on the worker until its result is taken; the store
    // does not end before it has.
    QFuture<HistoryLoadResult> m_historyLoad;
    bool m_historyLoadStarted = false;
    // The read of a history that could not be read, begun by a write that found it so or by `readHistory`: one
    // at a time, whoever waits for it; the first to see it end takes its result. The store does not end before it
    // has ended either.
    QFuture<HistoryLoadResult> m_historyRetry;
    bool m_historyRetrying = false;
    quint64 m_historyRetries = 0;
    // Waiting for the keyring to open, to read the history again then; and a write or the keyring's opening came
    // while a read was under way, which may have asked the keyring before: another read follows if that one fails.
    bool m_historyRetryWhenTheKeyringOpens = false;
    bool m_historyRetryAgain = false;
    // The quit writes what waits: its writes begin no read of the history.
    bool m_writingForQuit = false;
    std::optional<DebouncedSave::Arguments> m_heldHistoryWrite;
    QSet<QUuid> m_historyDeletedBeforeLoad;
    bool m_historySaveFailureShown = false;
    // Why the last history write did not store the list; empty after a good write.
    QString m_historyWriteFailure;
    // Where this session keeps its records while the history cannot be
    // written; chosen at the first write.
    QString m_pendingHistoryFile;
    // Pending files of earlier sessions taken into the list, removed once it is stored.
    QStringList m_takenPendingFiles;
    // Deleted records the history file may still hold: until a write stores
    // the list, a pending file carries them, so that they stay deleted.
    QSet<QUuid> m_unstoredDeletions;
    UnstoredRecords m_unstoredRecords;
    quint64 m_recordChanges = 0;
    qsizetype m_historyRecordsNotKept = 0;
    qsizetype m_historyDeletionsNotKept = 0;
    std::optional<HistoryStorageError> m_historyNotKeptBecause;
    // Why the stored history could not be read, while it cannot (a locked keyring, a failed read).
    std::optional<HistoryStorageError> m_historyLoadFailure;
    // Sealing and writing the history takes a while with thousands of records:
    // it runs on one thread of its own, so the writes land in the order they
    // were made, and their outcomes are taken here in that order.
    QThreadPool m_historyWriter;
    std::deque<QFuture<HistoryWriteOutcome>> m_historyWrites;
    // Encoding a large library list takes a while too: one thread of its own,
    // so the lists are stored in the order they were written.
    QThreadPool m_libraryWriter;
};

} // namespace parlen
