#pragma once
// The dictionary and text-expansions pages of the settings window. Both have
// the same frame: a title, a search field that filters as the user types and
// an add button; below, the list, or (when the whole collection is empty) a
// line saying so with a second add button. Every change goes straight to the
// store, which saves the collection and queues the change for sync; the
// editors open as window-modal dialogs.

#include "ui/library/LibraryEditing.h"
#include "ui/library/LibraryList.h"

#include "core/library/PresetRules.h"
#include "core/localization/LocalizedString.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

class QLineEdit;
class QStackedWidget;
class QDialog;

class QLabel;

namespace parlen {

class LibraryListView;
class PrimaryButton;
class SegmentedControl;

class LibraryPage : public QWidget {
    Q_OBJECT
public:
    QString searchText() const;
    void setSearchText(const QString& text);
    LibraryListView* list() const { return m_list; }
    QLineEdit* searchField() const { return m_search; }
    PrimaryButton* addButton() const { return m_add; }
    // The empty state while the collection is empty, else none.
    QWidget* emptyState() const;
    // The editor that is open, if any.
    QDialog* editor() const;

protected:
    struct Texts {
        LocalizedString title;
        LocalizedString add;
        LocalizedString emptyTitle;
        LocalizedString emptyDescription;
        QString emptyIcon;
    };
    LibraryPage(const Texts& texts, QWidget* parent);
    // Fills the list again from the store (after any change of the collection or the search).
    void refresh();
    void openEditor(QDialog* editor);

    virtual bool isCollectionEmpty() const = 0;
    // Brings the list's rows to the listed items (see LibraryListView::followItems).
    virtual void fillList(LibraryListView* list) const = 0;
    virtual void openAddEditor() = 0;
    virtual void openEditEditor(int listedRow) = 0;
    virtual void toggle(int listedRow, bool enabled) = 0;
    virtual void remove(int listedRow) = 0;
    // Moves within the whole collection (only called without a search).
    virtual void move(int source, int destination) = 0;

private:
    QLineEdit* m_search = nullptr;
    PrimaryButton* m_add = nullptr;
    QStackedWidget* m_body = nullptr;
    QWidget* m_empty = nullptr;
    LibraryListView* m_list = nullptr;
    QPointer<QDialog> m_editor;
};

class DictionarySettingsTab : public LibraryPage {
    Q_OBJECT
public:
    explicit DictionarySettingsTab(QWidget* parent = nullptr);
    QList<DictionaryEntry> filteredEntries() const;

private:
    std::optional<DictionaryEntry> listedEntry(int listedRow) const;

protected:
    bool isCollectionEmpty() const override;
    void fillList(LibraryListView* list) const override;
    void openAddEditor() override;
    void openEditEditor(int listedRow) override;
    void toggle(int listedRow, bool enabled) override;
    void remove(int listedRow) override;
    void move(int source, int destination) override;
};

class TextExpansionSettingsTab : public LibraryPage {
    Q_OBJECT
public:
    explicit TextExpansionSettingsTab(QWidget* parent = nullptr);
    QList<TextExpansion> filteredExpansions() const;

private:
    std::optional<TextExpansion> listedExpansion(int listedRow) const;

protected:
    bool isCollectionEmpty() const override;
    void fillList(LibraryListView* list) const override;
    void openAddEditor() override;
    void openEditEditor(int listedRow) override;
    void toggle(int listedRow, bool enabled) override;
    void remove(int listedRow) override;
    void move(int source, int destination) override;
};

// The presets page, with two sub-tabs.
// Presets: every preset in library order with the shortcut label of the
// first nine, the selection, a lock on the built-in transcription preset,
// edit (the user's own presets), duplicate and delete on hover, the switch,
// and reordering by dragging (saved and synced).
// Contextual rules: the website rules, then the application rules, each in
// the service's order and reordered by dragging within its own group (the
// order is saved, not synced); a rule's switch, edit and delete (at once,
// without a question); the add menu in the header; an empty state while
// there is no rule at all. The rules part is made the first time it is shown.
class PresetsSettingsTab : public QWidget {
    Q_OBJECT
public:
    enum class PresetSubTab { presets, contextual };

    explicit PresetsSettingsTab(QWidget* parent = nullptr);
    LibraryListView* list() const { return m_list; }
    PrimaryButton* addButton() const { return m_add; }
    QDialog* editor() const;

    PresetSubTab selectedSubTab() const { return m_subTab; }
    void selectSubTab(PresetSubTab tab);
    SegmentedControl* subTabControl() const { return m_subTabs; }
    PrimaryButton* addRuleButton() const { return m_addRule; }
    // The rule list and its empty state, once the contextual sub-tab has been shown.
    LibraryListView* ruleList() const { return m_ruleList; }
    // Says why the rules cannot apply where the focused application is unknown.
    QLabel* focusUnknownNotice() const { return m_focusUnknown; }
    QWidget* rulesEmptyState() const;

    void openAppRuleEditor(std::optional<AppPresetRule> rule);
    void openWebRuleEditor(std::optional<WebPresetRule> rule);
    // A drop within one group: offsets in that group's list before the move.
    static void moveWebRules(const QSet<int>& sources, int destination);
    static void moveAppRules(const QSet<int>& sources, int destination);
    // A rule's switch: the copy with the new state, stamped now, replaces the stored rule.
    static void setRuleEnabled(AppPresetRule rule, bool enabled);
    static void setRuleEnabled(WebPresetRule rule, bool enabled);

private:
    void refresh();
    void refreshRules();
    void buildRules();
    void openEditor(QDialog* editor);

    LibraryListView* m_list = nullptr;
    PrimaryButton* m_add = nullptr;
    PrimaryButton* m_addRule = nullptr;
    SegmentedControl* m_subTabs = nullptr;
    QStackedWidget* m_content = nullptr;
    QStackedWidget* m_rules = nullptr;
    QWidget* m_rulesPage = nullptr;
    QLabel* m_focusUnknown = nullptr;
    QWidget* m_rulesEmpty = nullptr;
    LibraryListView* m_ruleList = nullptr;
    PresetSubTab m_subTab = PresetSubTab::presets;
    QPointer<QDialog> m_editor;
};

} // namespace parlen
