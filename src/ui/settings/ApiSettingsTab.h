#pragma once
// The Models page: which realtime service transcribes (with its model and,
// for Soniox, its address), which cloud service and model rewrite with
// styles, the API keys these services need, and below them the offline card.
//
// The choices are the store's settings, written when a picker changes. The
// keys live only in the keyring: they are read on a worker when the page is
// made (a field takes no typing until its key is in; a key the keyring would
// not give, locked, says so rather than look missing) and written 0.5 s after
// the last keystroke in a field (and when the page goes away); an emptied
// field removes the key. A write is awaited, never in a nested event loop:
// the window goes on while the keyring takes its time, and a key typed
// meanwhile is written once the keyring answered the one before. A change
// the keyring does not take (locked, its unlock prompt cancelled) is told
// below the field, which goes back to the key the keyring holds. Nothing is
// written by opening the page.
// While an on-device model downloads, the page keeps its progress row in view.

#include "core/system/KeychainManager.h"

#include <QWidget>

#include <qcoro/qcorotask.h>

#include <memory>

class QComboBox;
class QLabel;
class QLineEdit;

namespace parlen {

class ApiKeyRow;
class DebouncedSave;
class OfflineModelSection;
class SettingsPage;
class SettingsRow;

class ApiSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit ApiSettingsTab(QWidget* parent = nullptr);
    ~ApiSettingsTab() override;

    QComboBox* modePicker() const { return m_mode; }
    QComboBox* servicePicker() const { return m_service; }
    QComboBox* modelPicker() const { return m_model; }
    // The key field of the speech group (Soniox's or OpenAI's, after the mode).
    ApiKeyRow* transcriptionKeyRow() const;
    // The key field of the rewriting group; none while it shares the OpenAI key.
    ApiKeyRow* rewritingKeyRow() const;
    QWidget* sharedKeyNote() const;
    QLineEdit* sonioxModelField() const { return m_sonioxModel; }
    QLineEdit* sonioxAddressField() const { return m_sonioxAddress; }
    QLabel* sonioxAddressError() const { return m_sonioxAddressError; }
    QLineEdit* realtimeModelField() const { return m_realtimeModel; }
    OfflineModelSection* offlineSection() const { return m_offline; }
    // Writes the keys typed since the last write.
    void flushKeys();
    // Whether a key is still being read from the keyring.
    bool readingKeys() const;
    // Whether a key is being written to the keyring, or waits to be.
    bool writingKeys() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Scrolls the page to the row of the model being downloaded.
    void revealDownload();
    struct KeyField;
    void showChoices();
    void editKey(KeyField& field, const QString& key);
    void readKeys();
    void keyRead(KeyField& field, const KeychainManager::LoadResult& result);
    // Shows in the key's rows what the keyring holds.
    void showStored(KeyField& field);
    // Stores the key typed in the field (removes it when emptied); one the keyring does not take is told.
    void writeKey(KeyField& field);
    QCoro::Task<> storeKey(QString account, QString value);
    void keyWritten(KeyField& field, const QString& value, bool written);
    KeyField& fieldOf(const QString& account) const;
    void showNotices(const KeyField& field);

    QComboBox* m_mode = nullptr;
    QComboBox* m_service = nullptr;
    QComboBox* m_model = nullptr;
    ApiKeyRow* m_sonioxRow = nullptr;
    ApiKeyRow* m_openaiSpeechRow = nullptr;
    ApiKeyRow* m_openaiRewriteRow = nullptr;
    ApiKeyRow* m_anthropicRow = nullptr;
    SettingsRow* m_sharedNote = nullptr;
    QWidget* m_sonioxSettings = nullptr;
    QWidget* m_realtimeSettings = nullptr;
    QLineEdit* m_sonioxModel = nullptr;
    QLineEdit* m_sonioxAddress = nullptr;
    QLabel* m_sonioxAddressError = nullptr;
    QLineEdit* m_realtimeModel = nullptr;
    OfflineModelSection* m_offline = nullptr;
    SettingsPage* m_page = nullptr;
    std::unique_ptr<KeyField> m_sonioxKey;
    std::unique_ptr<KeyField> m_openaiKey;
    std::unique_ptr<KeyField> m_anthropicKey;
};

} // namespace parlen
