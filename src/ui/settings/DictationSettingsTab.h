#pragma once
// The Dictation page: the two trigger keys (each picker leaves out the key of
// the other, so one key never does both), sound feedback, the post-dictation
// panel, the desktop's shortcuts where the keyboard is out of sight (Wayland),
// and the wake-phrase card with its listening sign and five phrases.
//
// A trigger-key change goes to the trigger-key monitor, which stores the keys
// and uses them at once; the switches and phrases write the store; the
// voice-activation switch also starts or stops the listener. Changes made
// elsewhere (the tray menu, a shortcut) show while the page is shown.

#include "input/TriggerKey.h"

#include <QWidget>

#include <map>
#include <optional>

class QAbstractButton;
class QComboBox;
class QLabel;
class QLineEdit;

namespace parlen {

class DesktopShortcutsSection;
class SettingsDivider;
class SymbolView;
class ToggleSwitch;

// The wake-phrase card of the page.
class VoiceActivationSection : public QWidget {
    Q_OBJECT
public:
    enum class Phrase { wake, stop, cancel, copy, remove };

    explicit VoiceActivationSection(QWidget* parent = nullptr);

    ToggleSwitch* voiceActivationSwitch() const { return m_switch; }
    // The green dot and its text, shown while the listener runs.
    QWidget* listeningSign() const { return m_listening; }
    QAbstractButton* phrasesButton() const { return m_disclosure; }
    bool phrasesExpanded() const { return m_expanded; }
    void setPhrasesExpanded(bool expanded);
    QLineEdit* phraseField(Phrase phrase) const { return m_fields.at(phrase); }
    QWidget* phraseArea() const { return m_phrases; }
    // Shown while the switch is on but no on-device model is there to listen with.
    QWidget* needsModelNote() const { return m_needsModel; }
    QAbstractButton* downloadModelButton() const { return m_downloadModel; }

private:
    void showState();

    ToggleSwitch* m_switch = nullptr;
    QWidget* m_listening = nullptr;
    SettingsDivider* m_divider = nullptr;
    QAbstractButton* m_disclosure = nullptr;
    SymbolView* m_chevron = nullptr;
    QWidget* m_phrases = nullptr;
    QWidget* m_needsModel = nullptr;
    QAbstractButton* m_downloadModel = nullptr;
    std::map<Phrase, QLineEdit*> m_fields;
    bool m_expanded = false;
};

class DictationSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit DictationSettingsTab(QWidget* parent = nullptr);

    // The keys a picker offers: every key but the one chosen in the other
    // picker and those the desktop acts on pressed alone (`boundByDesktop`);
    // Fn only when the keyboard reports it (a key that is `ownSelection`
    // still shows, so a stored choice does).
    static QList<TriggerKey> offeredKeys(TriggerKey otherSelection, std::optional<TriggerKey> ownSelection = std::nullopt,
                                         const QList<TriggerKey>& boundByDesktop = {});

    QComboBox* dictationKeyPicker() const { return m_dictationPicker; }
    QComboBox* commandKeyPicker() const { return m_commandPicker; }
    TriggerKey selectedDictationKey() const { return m_dictationKey; }
    TriggerKey selectedCommandKey() const { return m_commandKey; }
    // Chooses a key as the user does in the picker.
    void chooseDictationKey(TriggerKey key);
    void chooseCommandKey(TriggerKey key);
    ToggleSwitch* soundFeedbackSwitch() const { return m_sound; }
    ToggleSwitch* postDictationPanelSwitch() const { return m_panel; }
    VoiceActivationSection* voiceActivationSection() const { return m_voice; }
    DesktopShortcutsSection* desktopShortcutsSection() const { return m_desktopShortcuts; }
    // Shown while a chosen key is one the desktop acts on pressed alone.
    QWidget* desktopConflictNote() const { return m_conflict; }
    QLabel* desktopConflictText() const { return m_conflictText; }

protected:
    // The desktop's settings may have changed while the page was away.
    void showEvent(QShowEvent* event) override;

private:
    // Reads both keys from the store; a changed selection is applied.
    void loadKeys();
    void fillPickers();
    void applyKeys();

    void showConflict();

    QComboBox* m_dictationPicker = nullptr;
    QComboBox* m_commandPicker = nullptr;
    TriggerKey m_dictationKey = TriggerKey::rightCommand;
    TriggerKey m_commandKey = TriggerKey::fn;
    ToggleSwitch* m_sound = nullptr;
    ToggleSwitch* m_panel = nullptr;
    VoiceActivationSection* m_voice = nullptr;
    DesktopShortcutsSection* m_desktopShortcuts = nullptr;
    QWidget* m_conflict = nullptr;
    QLabel* m_conflictText = nullptr;
    // The keys the desktop acts on pressed alone, read when the pickers are filled.
    QList<TriggerKey> m_boundByDesktop;
};

} // namespace parlen
