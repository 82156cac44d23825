#pragma once
// The editors of the dictionary entries and of the text expansions: a fixed
// size dialog with a title and a close button, the fields, and Cancel and
// Save. Escape and Ctrl+Escape close without saving, Ctrl+Return saves,
// Return in a single-line field saves when the entry can be saved. Save is
// enabled only for an entry that can be saved; each save writes to the store
// once. The flag that switches an item on or off is kept as it was.

#include "core/library/DictionaryEntry.h"
#include "core/library/Preset.h"
#include "core/library/TextExpansion.h"

#include <QDialog>

#include <optional>

class QAbstractButton;
class QLineEdit;
class QVBoxLayout;

namespace parlen {

class PrimaryButton;
class TextEditor;

// The frame both editors share.
class LibraryEditorDialog : public QDialog {
    Q_OBJECT
public:
    QAbstractButton* saveButton() const;
    QAbstractButton* cancelButton() const { return m_cancel; }

protected:
    LibraryEditorDialog(const QString& title, const QString& saveLabel, QSize size, QWidget* parent);
    QVBoxLayout* fields() const { return m_fields; }
    // A single-line field without a frame of its own, for a field box.
    static QLineEdit* plainField(const QString& placeholder, QWidget* parent);
    // A rounded field box: the symbol (none when `icon` is empty), 8 px, then `field`.
    QWidget* fieldBox(const QString& icon, QWidget* field);
    QWidget* sectionTitle(const QString& text, bool secondary = false);
    void watchSubmit(QLineEdit* field);
    void updateSaveEnabled();

    virtual bool canSave() const = 0;
    virtual void save() = 0;
    void showEvent(QShowEvent* event) override;

private:
    void submit();

    QVBoxLayout* m_fields = nullptr;
    QAbstractButton* m_cancel = nullptr;
    PrimaryButton* m_save = nullptr;
};

class DictionaryEntryEditor : public LibraryEditorDialog {
    Q_OBJECT
public:
    // Adds a new entry, or edits `entry`.
    explicit DictionaryEntryEditor(std::optional<DictionaryEntry> entry = std::nullopt, QWidget* parent = nullptr);
    QLineEdit* wordField() const { return m_word; }
    QLineEdit* noteField() const { return m_note; }

protected:
    bool canSave() const override;
    void save() override;

private:
    std::optional<DictionaryEntry> m_entry;
    QLineEdit* m_word;
    QLineEdit* m_note;
};

class TextExpansionEditor : public LibraryEditorDialog {
    Q_OBJECT
public:
    explicit TextExpansionEditor(std::optional<TextExpansion> expansion = std::nullopt, QWidget* parent = nullptr);
    QLineEdit* triggerField() const { return m_trigger; }
    TextEditor* expandedTextEditor() const { return m_expanded; }
    QLineEdit* noteField() const { return m_note; }
    QList<QAbstractButton*> variableChips() const { return m_chips; }
    // Appends `variable` to the end of the replacement text, wherever the caret is.
    void insertVariable(const QString& variable);

protected:
    bool canSave() const override;
    void save() override;

private:
    std::optional<TextExpansion> m_expansion;
    QLineEdit* m_trigger;
    TextEditor* m_expanded;
    QLineEdit* m_note;
    QList<QAbstractButton*> m_chips;
};

// The preset editor: name, short name (at most 12 characters, cut as typed),
// description and the system prompt. Save is enabled while the name is not
// empty; the short name falls back to the name.
class PresetEditor : public LibraryEditorDialog {
    Q_OBJECT
public:
    explicit PresetEditor(std::optional<Preset> preset = std::nullopt, QWidget* parent = nullptr);
    QLineEdit* nameField() const { return m_name; }
    QLineEdit* shortNameField() const { return m_shortName; }
    QLineEdit* descriptionField() const { return m_description; }
    TextEditor* promptEditor() const { return m_prompt; }

protected:
    bool canSave() const override;
    void save() override;

private:
    std::optional<Preset> m_preset;
    QLineEdit* m_name;
    QLineEdit* m_shortName;
    QLineEdit* m_description;
    TextEditor* m_prompt;
};

} // namespace parlen
