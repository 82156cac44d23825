#pragma once
// The record list of the history page: a model of the listed records and a
// view that draws only the rows in sight, so a history of ten thousand
// dictations scrolls as smoothly as one of ten.
//
// A row shows a two-line preview of the result, a line of facts (when, how
// many words, how long), the badges (online or offline, model, preset) with
// the play button of a saved recording, and, while the pointer is over it,
// the actions: re-format, copy, detail and delete. A record that holds only a
// kept recording shows its note and a button that transcribes the recording;
// having no text, it offers no copy and no re-format. A click on the text opens
// the detail; a double click copies the result; delete asks first, showing
// the beginning of the text. Record texts are drawn as plain text.

#include "base/Clock.h"
#include "core/history/DictationRecord.h"

#include <QAbstractListModel>
#include <QHash>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

class QMenu;
class QMessageBox;

namespace parlen {

// The listed records are rows of the store's list, read where they are: the
// model keeps no copy of the list (a copy would make the store copy every
// record at its next change), only the ids it lists. It is given the list
// again after every change, before anything is drawn. A new listing that
// differs from the last by records added or removed at one place is reported
// as those rows inserted or removed, so that a dictation's record added to a
// long history lays out and draws only what is in sight, and the keyboard's
// place stays.
// What a row shows as its text: the result, or for a record that holds only
// a kept recording, its note (or that the recording is gone).
QString historyRowText(const DictationRecord& record);

class HistoryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    // Lists the records of `history` at `rows` (every record without rows).
    // `history` stays where it is while the model lists it.
    void setRecords(const QList<DictationRecord>& history, std::optional<QList<qsizetype>> rows = std::nullopt);
    QList<DictationRecord> records() const;
    const DictationRecord& record(int row) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    const QList<DictationRecord>* m_history = nullptr;
    std::optional<QList<qsizetype>> m_rows;
    QList<QUuid> m_ids; // of the listed records, in their order
};

// Where the parts of a row lie, for drawing and for clicks.
struct HistoryRowLayout {
    enum class Action { reformat, copy, detail, remove };
    QRect textColumn;
    QRect preview;
    QRect facts;
    QRect badges;
    QRect actionColumn;
    QRect actions[4];

    static HistoryRowLayout of(const QRect& row);
    static int rowHeight();
    std::optional<Action> actionAt(const QPoint& point) const;
};

class HistoryListView : public QListView {
    Q_OBJECT
public:
    explicit HistoryListView(QWidget* parent = nullptr);

    HistoryListModel* historyModel() const { return m_model; }
    // The rows' height together, so the page's own scrolling shows them all.
    int contentHeight() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // The row's copy confirmation (a checkmark for 1.5 s after its button was clicked).
    bool isShowingCopied(const QUuid& id) const { return m_copied.value(id) > 0; }
    // Where the play button of a row's saved recording lies (empty without one).
    QRect playButtonRect(int row) const;
    // Where the button that transcribes a row's kept recording lies (empty
    // unless the row holds only a recording that is still there).
    QRect transcribeButtonRect(int row) const;
    // The texts of the badges a row shows, in their order (the play button's last).
    QStringList badgeTexts(int row) const;
    QRect actionRect(int row, HistoryRowLayout::Action action) const;
    // The delete confirmation that is open, if any.
    QMessageBox* deleteConfirmation() const;

    static constexpr Milliseconds copiedDuration { 1500 };

signals:
    void recordTapped(const parlen::DictationRecord& record);
    void copyRequested(const parlen::DictationRecord& record);
    void deleteConfirmed(const parlen::DictationRecord& record);
    void reformatRequested(const parlen::DictationRecord& record);
    // The row's kept recording is to be transcribed (not asked while it is being transcribed).
    void transcribeRequested(const parlen::DictationRecord& record);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

public:
    // The row's actions as a menu (copy, change style, detail, delete), or none.
    QMenu* rowMenu(int row);

protected:

private:
    void copyFromButton(const DictationRecord& record);
    void transcribe(const DictationRecord& record);
    void askToDelete(const DictationRecord& record);

    HistoryListModel* m_model;
    QHash<QUuid, int> m_copied; // pending ends of each row's copy confirmation
    ScopedTimer m_pendingTap;
    bool m_releaseEndsDoubleClick = false;
    QPointer<QMessageBox> m_confirmation;
};

} // namespace parlen
