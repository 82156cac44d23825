#pragma once
// The onboarding window's content: the first-run flow in six pages (welcome,
// permissions, the streaming service's API key, an offline model, the
// trigger keys, done) with a bar at the bottom: Back, the page dots, and
// Continue, Skip or Finish. Pages slide in from the side they come from and
// fade. Finishing applies the chosen trigger keys, stores
// "hasCompletedOnboarding" and hands control back to the application
// (AppDelegate::onboardingDidComplete).
//
// The API key is never read back into the field: a stored key is only
// mentioned by its last characters. A key that cannot be stored (no keyring,
// or a locked one) is said so on the page, and the flow stays there.
//
// Keyboard: Tab moves between the controls, Enter presses the focused button
// or else the bar's Continue or Finish, Escape closes the window.

#include "input/TriggerKey.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <array>

class QAbstractAnimation;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QToolButton;

namespace parlen {

class OnboardingView : public QWidget {
    Q_OBJECT
public:
    enum class NavigationDirection { forward, backward };

    static constexpr int totalPages = 6;
    static constexpr int apiKeyPage = 2;
    static constexpr int offlineModelPage = 3;
    static constexpr int donePage = 5;
    static inline const QString completedKey = QStringLiteral("hasCompletedOnboarding");
    // Where a key for the streaming service is had.
    static inline const QUrl sonioxWebsite = QUrl(QStringLiteral("https://soniox.com"));

    explicit OnboardingView(QWidget* parent = nullptr);
    ~OnboardingView() override;

    int currentPage() const { return m_currentPage; }
    NavigationDirection direction() const { return m_direction; }
    TriggerKey selectedDictationKey() const { return m_selectedDictationKey; }
    TriggerKey selectedCommandKey() const { return m_selectedCommandKey; }
    void setSelectedDictationKey(TriggerKey key);
    void setSelectedCommandKey(TriggerKey key);
    // The key as typed on the API-key page.
    QString sonioxApiKey() const;
    void setSonioxApiKey(const QString& key);
    bool showSonioxKey() const { return m_showSonioxKey; }
    void setShowSonioxKey(bool show);
    // Whether the user went past the permissions page with Skip in this run:
    // the permission window is then not put in front of them again at once.
    bool skippedPermissions() const { return m_skippedPermissions; }

    // ---- the flow's actions ----
    // The trigger keys from the settings (rightCommand and fn for texts that name no key).
    void loadTriggerKeys();
    void goToNextPage();
    void goToPreviousPage();
    // Stores the trimmed key and moves on once the keyring took it (awaited, never in a nested event loop); stays
    // (and says why) when the keyring refuses it.
    void saveSonioxKeyAndContinue();
    // Applies the keys, stores the flag and hands control back.
    void completeOnboarding();

    // ---- the controls, for tests and screenshots ----
    QPushButton* backButton() const { return m_back; }
    QPushButton* skipButton() const { return m_skip; }
    QPushButton* continueButton() const { return m_continue; }
    QPushButton* finishButton() const { return m_finish; }
    QLineEdit* keyField() const { return m_keyField; }
    QToolButton* eyeButton() const { return m_eye; }
    // The note under the key field (a stored key, an unreachable keyring, a failed save); empty when none.
    QString keyNote() const;
    QComboBox* dictationKeyPicker() const { return m_dictationPicker; }
    QComboBox* commandKeyPicker() const { return m_commandPicker; }
    // Under the pickers while a chosen key is one the desktop acts on pressed alone.
    QLabel* desktopConflictNote() const { return m_conflictNote; }
    QPushButton* downloadButton(int model) const { return m_models.at(size_t(model)).download; }
    QString progressText(int model) const;
    bool showsDownloaded(int model) const;
    QString modelErrorText() const;
    // The page widget of `index`.
    QWidget* page(int index) const { return m_pages.at(size_t(index)); }
    // Ends a running page transition at once.
    void finishTransition();

signals:
    void currentPageChanged(int page);

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct ModelRow {
        QWidget* row = nullptr;
        QLabel* name = nullptr;
        QLabel* badge = nullptr;
        QProgressBar* progress = nullptr;
        QLabel* percent = nullptr;
        QToolButton* cancel = nullptr;
        QLabel* check = nullptr;
        QPushButton* download = nullptr;
    };

    QWidget* makeWelcomePage();
    QWidget* makePermissionsPage();
    QWidget* makeApiKeyPage();
    QWidget* makeOfflineModelPage();
    QWidget* makeTriggerKeysPage();
    QWidget* makeDonePage();
    // The last page says the program is ready only when a dictation can run.
    // The keys are read without holding up the window (the keyring may ask
    // to be unlocked meanwhile); the page follows once they are there.
    void refreshDonePage();
    void showDonePage(bool hasModeKey, bool hasSonioxKey);
    static bool canDictate(bool hasModeKey);
    QWidget* makeNavigationBar();
    QPushButton* makeLink(const QString& text, QWidget* parent);

    void showPage(int index);
    void pageAppeared(int index);
    void refreshBar();
    void apiKeyPageAppeared();
    void refreshModels();
    void refreshPickers();
    void setKeyNote(const QString& text, bool isError);

    int m_currentPage = 0;
    NavigationDirection m_direction = NavigationDirection::forward;
    TriggerKey m_selectedDictationKey = TriggerKey::rightCommand;
    TriggerKey m_selectedCommandKey = TriggerKey::fn;
    bool m_showSonioxKey = false;
    bool m_skippedPermissions = false;

    QWidget* m_pageArea = nullptr;
    std::array<QWidget*, totalPages> m_pages {};
    QWidget* m_dots = nullptr;
    QPushButton* m_back = nullptr;
    QPushButton* m_skip = nullptr;
    QPushButton* m_continue = nullptr;
    QPushButton* m_finish = nullptr;
    QLabel* m_doneIcon = nullptr;
    QLabel* m_doneTitle = nullptr;
    QLabel* m_doneDescription = nullptr;
    QWidget* m_missingWays = nullptr;
    QPushButton* m_enterKeyWay = nullptr;
    QPushButton* m_downloadModelWay = nullptr;
    QWidget* m_tip = nullptr;
    QLineEdit* m_keyField = nullptr;
    QToolButton* m_eye = nullptr;
    QLabel* m_keyNote = nullptr;
    // The latest reads of the keys for the key note and the last page: an older answer coming late is dropped.
    quint64 m_keyNoteRead = 0;
    // The typed key is being written to the keyring: Continue waits for its answer.
    bool m_savingKey = false;
    quint64 m_doneRefresh = 0;
    std::array<ModelRow, 3> m_models {};
    QLabel* m_modelError = nullptr;
    QComboBox* m_dictationPicker = nullptr;
    QComboBox* m_commandPicker = nullptr;
    QLabel* m_conflictNote = nullptr;
    // The keys the desktop acts on pressed alone, read when the keys are loaded.
    QList<TriggerKey> m_boundByDesktop;
    QPointer<QAbstractAnimation> m_transition;
};

} // namespace parlen
