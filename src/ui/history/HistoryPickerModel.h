#pragma once
// What the history picker shows and does, without its widgets: the search
// query, the records that match it (the store's order, newest first), the
// selected position, the keys, and deleting with undo.
//
// The query matches the final text of a record, ignoring letter case but not
// diacritics, as typed. The selection is a position in the matching list; it
// returns to the first row whenever the query changes, and it does not wrap.
//
// Deleting takes the record out of the list at once and keeps it back for
// undo; the deletion reaches the store (and the record's saved recording is
// removed) when the picker closes (`commitDeletions`). Deleting by key works
// only with an empty query or with Ctrl or Shift held, so Backspace in the
// search field never deletes a record. Main thread.

#include "core/history/DictationRecord.h"

#include <QList>
#include <QObject>
#include <QString>

#include <optional>

namespace parlen {

class HistoryPickerModel : public QObject {
    Q_OBJECT
public:
    HistoryPickerModel();
    ~HistoryPickerModel() override;

    const QString& searchText() const { return m_searchText; }
    void setSearchText(const QString& text);

    int selectedIndex() const { return m_selectedIndex; }
    void setSelectedIndex(int index);

    // The records the query matches, not counting those deleted here.
    const QList<DictationRecord>& filteredRecords() const { return m_filtered; }
    std::optional<DictationRecord> selectedRecord() const;

    // True when `processedText` contains `query` in any letter case.
    static bool matches(const DictationRecord& record, const QString& query);

    // The keys of the picker.
    void moveUp();
    void moveDown();
    // Asks for the selected record's text to be inserted (`insertRequested`).
    // A record that holds only a kept recording has none: its recording is
    // transcribed into it instead, and the picker stays open.
    void insertSelected();
    // The same for `record` (a double click on its row).
    void insertRecord(const DictationRecord& record);
    // Delete or Backspace: deletes the selected record when the query is
    // empty or `withModifier`; true when it took the key.
    bool deleteKey(bool withModifier);

    // Takes `record` out of the list (undo brings it back) and keeps the
    // selection at its position, or on the new last row.
    void deleteRecord(const DictationRecord& record);
    bool canUndo() const { return !m_pendingDeletions.isEmpty(); }
    // Brings the record deleted last back.
    void undoDelete();
    // Deletes the records taken out from the store, with their saved recordings.
    void commitDeletions();

signals:
    // The list, the query or the selection changed.
    void changed();
    void undoChanged();
    void insertRequested(const QString& text);

private:
    void refilter();

    QString m_searchText;
    int m_selectedIndex = 0;
    QList<DictationRecord> m_filtered;
    QList<DictationRecord> m_pendingDeletions; // oldest first
};

} // namespace parlen
