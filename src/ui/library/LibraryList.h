#pragma once
// The list of a library page (dictionary entries, text expansions): one row
// per item with a drag handle, its text (a title, for expansions an arrow and
// the replacement on the same line, and an optional note below), the edit and
// delete buttons while the pointer is over the row, and an on/off switch.
// Rows are drawn only when in sight, so thousands of entries stay smooth.
//
// The list only reports: a click on the text or the pencil asks for the
// editor, the trash asks first (the message is the item's title; rows that
// need no question report at once) and then reports the deletion, the switch reports its new state, and a row dragged
// to a new place reports the move (the page decides whether it happens).

#include <QAbstractListModel>
#include <QIcon>
#include <QListView>
#include <QPointer>
#include <QUuid>

#include <functional>

class QMenu;
class QMessageBox;

namespace parlen {

// The library pages' symbols (resources/icons), from the program or the desktop theme.
QIcon libraryIcon(const QString& name);

struct LibraryRow {
    QUuid id;
    QString title;
    QString detail; // shown after an arrow on the title's line when not empty (text expansions)
    QString note;
    bool isEnabled = true;
    bool strikeWhenDisabled = false;
    // Presets: a small label after the title (the shortcut), the lock of a
    // read-only item in place of the buttons, the selection tint, a duplicate
    // button, and a disabled title in the secondary colour.
    QString label;
    bool locked = false;
    bool selected = false;
    bool canEdit = true;
    bool canDuplicate = false;
    bool disabledInSecondary = false;
    // Rules: a small tinted badge after the title, an arrow before the note,
    // deletion without a question, and the group a row can be dragged within
    // (rows of one group stand together).
    QString badge;
    bool noteArrow = false;
    bool confirmDelete = true;
    int group = 0;

    bool operator==(const LibraryRow&) const = default;
};

} // namespace parlen

// Every member moves in memory as it is: a long list grows and makes room
// for an inserted row by moving memory, not row by row.
Q_DECLARE_TYPEINFO(parlen::LibraryRow, Q_RELOCATABLE_TYPE);

namespace parlen {

// A change of the rows is reported as rows removed, inserted and changed,
// matched by id, so that a view of a long list lays out and repaints only
// what changed, and its current row, scroll position and hover stay. Rows
// that changed order (a drag) reset the model.
//
// A long list of items gets rows for its first items only, a batch more each
// time the view scrolls to the end of them (fetchMore): a page of a hundred
// thousand entries opens as fast as one of a few hundred.
class LibraryListModel : public QAbstractListModel {
    Q_OBJECT
public:
    // How many more items get rows at a time.
    static constexpr qsizetype batch = 250;

    using QAbstractListModel::QAbstractListModel;
    // Rows for every one of `rows`.
    void setRows(QList<LibraryRow> rows);
    // The rows follow a list of `count` items without making a row for each:
    // `sameAt(i, row)` says whether item i is shown by `row` as it is (the same
    // id and every field), `rowAt(i)` makes item i's row. Only the stretch
    // between the unchanged start and the unchanged end is made again, and only
    // the items that have rows so far (see batch) are followed.
    void followItems(qsizetype count, const std::function<bool(qsizetype, const LibraryRow&)>& sameAt,
                     const std::function<LibraryRow(qsizetype)>& rowAt);
    const QList<LibraryRow>& rows() const { return m_rows; }
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;

signals:
    // Rows for more items are wanted: whoever follows the items calls followItems again.
    void moreRowsWanted();

private:
    // Rows [first, first + count) become `fresh`.
    void replaceStretch(qsizetype first, qsizetype count, QList<LibraryRow> fresh);

    QList<LibraryRow> m_rows;
    qsizetype m_itemCount = 0; // of the items followed
    qsizetype m_limit = batch; // of the items that get rows
    // While the rows change, a view adjusting to the change (its scroll bar
    // reaching the end) is not given more rows in the middle of it.
    bool m_changing = false;
};

class LibraryListView : public QListView {
    Q_OBJECT
public:
    explicit LibraryListView(QWidget* parent = nullptr);
    ~LibraryListView() override;

    LibraryListModel* libraryModel() const { return m_model; }
    void setRows(QList<LibraryRow> rows);
    // As LibraryListModel::followItems.
    void followItems(qsizetype count, const std::function<bool(qsizetype, const LibraryRow&)>& sameAt,
                     const std::function<LibraryRow(qsizetype)>& rowAt);

    enum class Part { text, edit, duplicate, remove, toggle };
    // A click on the text selects the item (presets) instead of editing it.
    void setClickSelects(bool selects) { m_clickSelects = selects; }
    QRect partRect(int row, Part part) const;
    QMessageBox* deleteConfirmation() const;
    // The row whose delete confirmation is open (its buttons stay), if any.
    QUuid confirmingId() const { return m_confirmingId; }

signals:
    void editRequested(int row);
    void selectRequested(int row);
    void duplicateRequested(int row);
    void deleteConfirmed(int row);
    void toggled(int row, bool enabled);
    // A row dragged from `source` and dropped before the row at `destination` (an offset before the move).
    void moveRequested(int source, int destination);

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

public:
    // The row's actions as a menu (edit, duplicate, delete), or none.
    QMenu* rowMenu(int row);
    // The name of the edit action in the row menu ("Edit word" …).
    void setEditText(const QString& text) { m_editText = text; }

protected:

private:
    QString m_editText;
    // Keeps the keyboard's place on its entry while the rows change.
    void keepingCurrent(const std::function<void()>& change);
    void askToDelete(int row);
    int dropOffsetAt(const QPoint& point) const;

    LibraryListModel* m_model;
    QPointer<QMessageBox> m_confirmation;
    QUuid m_confirmingId;
    int m_pressRow = -1;
    QPoint m_pressPos;
    bool m_dragging = false;
    bool m_clickSelects = false;
    int m_dropOffset = -1;
};

} // namespace parlen
