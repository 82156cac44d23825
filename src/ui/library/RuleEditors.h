#pragma once
// The editors of the rules that choose a preset by application or by
// website. Both share the frame of the library editors (title, close button,
// Cancel and Save; Escape and Ctrl+Escape close, Ctrl+Return saves) and a
// preset picker that offers the enabled presets after a "no style" entry.
// A new rule is enabled; an edited rule keeps its id, its switch and its
// change time. Save stays disabled until the rule is complete, and saving
// hands the rule to the automatic-preset service, which stores and syncs it.
// Return in a field saves nothing.

#include "ui/library/LibraryEditors.h"

#include "core/library/Preset.h"
#include "core/library/PresetRules.h"
#include "processing/AppContextService.h"

#include <QPointer>

#include <optional>

class QComboBox;
class QLabel;

namespace parlen {

// The preset section of both editors: its title and the picker.
class RulePresetPicker : public QWidget {
    Q_OBJECT
public:
    explicit RulePresetPicker(QWidget* parent = nullptr);
    // The enabled presets of the store, in their order, as the picker offers them.
    static QList<Preset> availablePresets();
    QComboBox* comboBox() const { return m_combo; }
    std::optional<Preset> selectedPreset() const;
    // Chooses the offered preset with `id`; "no style" when none has it.
    void selectPreset(std::optional<QUuid> id);

signals:
    void presetChanged();

private:
    QComboBox* m_combo;
    QList<Preset> m_presets;
};

// The application rule editor: the user finds the application by typing
// part of its name (the suggestions show the first six matches, in name
// order), sees it as a card with a button that clears it, and picks the
// preset; choosing an application for which a preset is known selects that
// preset unless one is chosen already.
class AppRuleEditorView : public LibraryEditorDialog {
    Q_OBJECT
public:
    static constexpr int maxSuggestions = 6;

    // Adds a new rule, or edits `rule`.
    explicit AppRuleEditorView(std::optional<AppPresetRule> rule = std::nullopt,
                               AppContextService& service = AppContextService::shared(), QWidget* parent = nullptr);

    // The applications whose name holds `text` (letter case ignored; the
    // text as typed), in the catalogue's order; none for an empty text.
    static QList<InstalledApplication> filteredApps(const QList<InstalledApplication>& catalogue, const QString& text);

    QLineEdit* searchField() const { return m_search; }
    QWidget* applicationCard() const { return m_card; }
    // The suggestion list (hidden while there is nothing to suggest) and its entries.
    QWidget* suggestionList() const { return m_suggestions; }
    QList<QAbstractButton*> suggestionButtons() const { return m_suggestionButtons; }
    QAbstractButton* clearApplicationButton() const { return m_clearApp; }
    RulePresetPicker* presetPicker() const { return m_picker; }
    const std::optional<InstalledApplication>& selectedApp() const { return m_selectedApp; }

    void chooseApplication(const InstalledApplication& application);
    void clearApplication();

protected:
    bool canSave() const override;
    void save() override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void searchChanged(const QString& text);
    void showSuggestions(const QList<InstalledApplication>& applications);
    void placeSuggestions();
    void showApplication();

    AppContextService& m_service;
    std::optional<AppPresetRule> m_rule;
    std::optional<InstalledApplication> m_selectedApp;
    QLineEdit* m_search = nullptr;
    QWidget* m_searchBox = nullptr;
    QWidget* m_card = nullptr;
    QLabel* m_cardName = nullptr;
    QAbstractButton* m_clearApp = nullptr;
    QWidget* m_suggestions = nullptr;
    QList<QAbstractButton*> m_suggestionButtons;
    RulePresetPicker* m_picker = nullptr;
};

// The website rule editor: the part of the address to recognise, the name
// the rule is listed under, and the preset. Both texts are saved without
// white space at their ends and otherwise as typed.
class WebRuleEditorView : public LibraryEditorDialog {
    Q_OBJECT
public:
    explicit WebRuleEditorView(std::optional<WebPresetRule> rule = std::nullopt,
                               AppContextService& service = AppContextService::shared(), QWidget* parent = nullptr);

    QLineEdit* patternField() const { return m_pattern; }
    QLineEdit* nameField() const { return m_name; }
    RulePresetPicker* presetPicker() const { return m_picker; }

protected:
    bool canSave() const override;
    void save() override;

private:
    AppContextService& m_service;
    std::optional<WebPresetRule> m_rule;
    QLineEdit* m_pattern;
    QLineEdit* m_name;
    RulePresetPicker* m_picker;
};

} // namespace parlen
