#pragma once
// The dictionary and text-expansions pages of the settings window. Both have
// the same frame: a title, a search field that filters as the user types and
// an add button; below, the list, or (when the whole collection is empty) a
// line saying so with a second add button. Every change goes straight to the
// store, which saves the collection and queues the change for sync; the
// editors open as window-modal dialogs.

#include "ui/library/LibraryEditing.h"
#include "ui/library/LibraryList.h"

#include "core/localization/LocalizedString.h"

#include <QPointer>
#include <QWidget>

class QLineEdit;
class QStackedWidget;
class QDialog;

namespace parlen {

class LibraryListView;
class PrimaryButton;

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
    virtual QList<LibraryRow> listedRows() const = 0;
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

protected:
    bool isCollectionEmpty() const override;
    QList<LibraryRow> listedRows() const override;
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

protected:
    bool isCollectionEmpty() const override;
    QList<LibraryRow> listedRows() const override;
    void openAddEditor() override;
    void openEditEditor(int listedRow) override;
    void toggle(int listedRow, bool enabled) override;
    void remove(int listedRow) override;
    void move(int source, int destination) override;
};

} // namespace parlen
