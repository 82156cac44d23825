#include "ui/library/LibraryList.h"

#include "ui/settings/SettingsWidgets.h"

#include "core/localization/LocalizationManager.h"

#include <QApplication>
#include <QHelpEvent>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScopeGuard>
#include <QSet>
#include <QStyledItemDelegate>
#include <QToolTip>

#include <cmath>

static void registerLibraryIconResources()
{
    Q_INIT_RESOURCE(library_icons);
}

namespace parlen {

QIcon libraryIcon(const QString& name)
{
    static const bool registered = [] {
        registerLibraryIconResources();
        return true;
    }();
    (void)registered;
    return settingsIcon(name);
}

// ---- model ----

void LibraryListModel::setRows(QList<LibraryRow> rows)
{
    m_limit = std::max(m_limit, rows.size());
    followItems(
        rows.size(), [&rows](qsizetype i, const LibraryRow& row) { return row == rows[i]; },
        [&rows](qsizetype i) { return rows[i]; });
}

void LibraryListModel::followItems(qsizetype count, const std::function<bool(qsizetype, const LibraryRow&)>& sameAt,
                                   const std::function<LibraryRow(qsizetype)>& rowAt)
{
    const qsizetype itemCount = count;
    count = std::min(count, m_limit);
    const bool wasChanging = std::exchange(m_changing, true);
    const auto done = qScopeGuard([&] {
        m_changing = wasChanging;
        m_itemCount = itemCount;
    });
    const qsizetype before = m_rows.size();
    const qsizetype common = std::min(before, count);
    qsizetype head = 0;
    while (head < common && sameAt(head, m_rows[head]))
        ++head;
    qsizetype tail = 0;
    while (tail < common - head && sameAt(count - 1 - tail, m_rows[before - 1 - tail]))
        ++tail;
    if (head == before && head == count)
        return;
    QList<LibraryRow> fresh;
    fresh.reserve(count - head - tail);
    for (qsizetype i = head; i < count - tail; ++i)
        fresh.append(rowAt(i));
    replaceStretch(head, before - head - tail, std::move(fresh));
}

void LibraryListModel::replaceStretch(qsizetype first, qsizetype count, QList<LibraryRow> fresh)
{
    const auto reset = [&] {
        beginResetModel();
        QList<LibraryRow> rows;
        // Room to grow: an added row then does not move a long list to new memory.
        const qsizetype size = m_rows.size() - count + fresh.size();
        rows.reserve(size + size / 8);
        rows.append(m_rows.constBegin(), m_rows.constBegin() + first);
        for (LibraryRow& row : fresh)
            rows.append(std::move(row));
        rows.append(m_rows.constBegin() + first + count, m_rows.constEnd());
        m_rows = std::move(rows);
        endResetModel();
    };
    if (m_rows.isEmpty())
        return reset();
    QHash<QUuid, qsizetype> freshAt;
    freshAt.reserve(fresh.size());
    for (qsizetype j = 0; j < fresh.size(); ++j) {
        // Rows without a unique id cannot be matched.
        if (freshAt.contains(fresh[j].id))
            return reset();
        freshAt.insert(fresh[j].id, j);
    }
    QSet<QUuid> kept;
    qsizetype lastPlace = -1;
    for (qsizetype i = first; i < first + count; ++i) {
        const QUuid& id = m_rows[i].id;
        if (kept.contains(id))
            return reset();
        const auto place = freshAt.constFind(id);
        if (place == freshAt.constEnd())
            continue;
        // A row that stays must keep its order among the others.
        if (*place < lastPlace)
            return reset();
        lastPlace = *place;
        kept.insert(id);
    }

    for (qsizetype end = first + count; end > first;) {
        if (kept.contains(m_rows[end - 1].id)) {
            --end;
            continue;
        }
        qsizetype start = end - 1;
        while (start > first && !kept.contains(m_rows[start - 1].id))
            --start;
        beginRemoveRows({}, int(start), int(end - 1));
        m_rows.remove(start, end - start);
        endRemoveRows();
        end = start;
    }
    for (qsizetype j = 0; j < fresh.size();) {
        if (kept.contains(fresh[j].id)) {
            ++j;
            continue;
        }
        qsizetype end = j + 1;
        while (end < fresh.size() && !kept.contains(fresh[end].id))
            ++end;
        const qsizetype at = first + j;
        beginInsertRows({}, int(at), int(at + end - j - 1));
        m_rows.insert(at, end - j, LibraryRow());
        for (qsizetype k = j; k < end; ++k)
            m_rows[at + k - j] = std::move(fresh[k]);
        endInsertRows();
        j = end;
    }
    // Now row first + j has the id of fresh[j]: what else changed is reported as changed.
    qsizetype changedFrom = -1;
    for (qsizetype j = 0; j <= fresh.size(); ++j) {
        const bool changed = j < fresh.size() && kept.contains(fresh[j].id) && m_rows[first + j] != fresh[j];
        if (changed) {
            m_rows[first + j] = std::move(fresh[j]);
            if (changedFrom < 0)
                changedFrom = j;
        } else if (changedFrom >= 0) {
            emit dataChanged(index(int(first + changedFrom)), index(int(first + j - 1)));
            changedFrom = -1;
        }
    }
}

bool LibraryListModel::canFetchMore(const QModelIndex& parent) const
{
    return !parent.isValid() && !m_changing && m_rows.size() < m_itemCount;
}

void LibraryListModel::fetchMore(const QModelIndex& parent)
{
    if (!canFetchMore(parent))
        return;
    m_limit = m_rows.size() + batch;
    emit moreRowsWanted();
}

int LibraryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

QVariant LibraryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return m_rows.at(index.row()).title;
    return {};
}

// ---- geometry ----

namespace {

constexpr int padX = 4;
constexpr int padY = 6;
constexpr int gap = 12;
constexpr int handleWidth = 16;
constexpr int button = 20;
constexpr int buttonGap = 8;
constexpr QSize switchSize(40, 22);

const QFont& titleFont() { return AppFont::bodyMedium(); }

struct RowLayout {
    QRect handle;
    QRect text;
    QRect edit;
    QRect duplicate;
    QRect remove;
    QRect toggle;
};

// The buttons stand right to left from the switch: delete, duplicate (when
// the row has one), edit; the text takes what is left.
RowLayout layoutOf(const QRect& row, bool withDuplicate)
{
    RowLayout layout;
    const QRect inner = row.adjusted(padX + 8, padY, -padX - 8, -padY);
    layout.handle = QRect(inner.left(), inner.top(), handleWidth, inner.height());
    layout.toggle = QRect(QPoint(inner.right() - switchSize.width() + 1, inner.center().y() - switchSize.height() / 2),
                          switchSize);
    layout.remove = QRect(layout.toggle.left() - gap - button, inner.center().y() - button / 2, button, button);
    QRect next = layout.remove;
    if (withDuplicate) {
        layout.duplicate = next.translated(-(buttonGap + button), 0);
        next = layout.duplicate;
    }
    layout.edit = next.translated(-(buttonGap + button), 0);
    const int textLeft = layout.handle.right() + 1 + gap;
    layout.text = QRect(textLeft, inner.top(), layout.edit.left() - gap - textLeft, inner.height());
    return layout;
}

int rowHeight(bool withNote)
{
    const int title = QFontMetrics(titleFont()).height();
    const int note = withNote ? 4 + QFontMetrics(AppFont::caption()).height() : 0;
    return std::max(switchSize.height() + 8, title + note) + 2 * padY;
}

class LibraryRowDelegate : public QStyledItemDelegate {
public:
    explicit LibraryRowDelegate(LibraryListView* view)
        : QStyledItemDelegate(view)
        , m_view(view)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override
    {
        // Asked for every row at each layout: the two heights are measured once.
        const LibraryRow& row = m_view->libraryModel()->rows().at(index.row());
        int& height = m_heights[row.note.isEmpty() ? 0 : 1];
        if (height == 0)
            height = rowHeight(!row.note.isEmpty());
        return QSize(200, height);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const LibraryRow& row = m_view->libraryModel()->rows().at(index.row());
        const QPalette& palette = option.palette;
        const bool focused = m_view->hasFocus() && m_view->currentIndex() == index;
        const bool hovered = (option.state & QStyle::State_MouseOver) || focused;
        const bool showButtons = !row.locked && (hovered || m_view->confirmingId() == row.id);
        const RowLayout layout = layoutOf(option.rect, row.canDuplicate);
        const qreal ratio = painter->device()->devicePixelRatioF();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if ((row.selected && row.isEnabled) || hovered) {
            QPainterPath path;
            path.addRoundedRect(option.rect.adjusted(4, 1, -4, -1), 10, 10);
            painter->fillPath(path, row.selected && row.isEnabled ? AppColors::withAlpha(AppColors::green(), 0.15)
                                                                  : AppColors::hoverFill(palette));
        }
        if (focused) {
            // The keyboard's place is always visible.
            painter->setPen(QPen(AppColors::accent(palette), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(option.rect.adjusted(5, 2, -5, -2)), 9, 9);
        }
        const int grip = 12;
        painter->drawPixmap(layout.handle.center().x() - grip / 2 + 1, layout.handle.center().y() - grip / 2,
                            tintedPixmap(libraryIcon(QStringLiteral("grip")), QSize(grip, grip),
                                         AppColors::tertiaryLabel(palette), ratio));

        // The text column: the title (with the replacement after an arrow) and the note.
        const QColor textColour = row.isEnabled            ? AppColors::label(palette)
                                  : row.disabledInSecondary ? AppColors::secondaryLabel(palette)
                                                            : AppColors::tertiaryLabel(palette);
        const QFontMetrics titleMetrics(titleFont());
        const QFontMetrics captionMetrics(AppFont::caption());
        const int contentHeight = titleMetrics.height() + (row.note.isEmpty() ? 0 : 4 + captionMetrics.height());
        int y = layout.text.center().y() - contentHeight / 2;
        QRect titleRect(layout.text.left(), y, layout.text.width(), titleMetrics.height());
        QString title = row.title;
        title.replace(QLatin1Char('\n'), QLatin1Char(' '));
        if (row.detail.isEmpty()) {
            QFont font = titleFont();
            font.setStrikeOut(!row.isEnabled && row.strikeWhenDisabled);
            painter->setFont(font);
            painter->setPen(textColour);
            const QFont labelFont = AppFont::font(10);
            const int labelWidth = row.label.isEmpty() ? 0 : QFontMetrics(labelFont).horizontalAdvance(row.label) + 2;
            const QFont badgeFont = AppFont::font(10, QFont::Medium);
            const int badgeWidth = row.badge.isEmpty() ? 0 : QFontMetrics(badgeFont).horizontalAdvance(row.badge) + 12;
            const int titleWidth = std::min(int(std::ceil(QFontMetricsF(font).horizontalAdvance(title))) + 2,
                                            titleRect.width() - (labelWidth ? labelWidth + 8 : 0)
                                                - (badgeWidth ? badgeWidth + 6 : 0));
            painter->drawText(QRect(titleRect.left(), titleRect.top(), titleWidth, titleRect.height()),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              titleMetrics.elidedText(title, Qt::ElideRight, titleWidth));
            if (labelWidth) {
                painter->setFont(labelFont);
                painter->setPen(AppColors::tertiaryLabel(palette));
                painter->drawText(QRect(titleRect.left() + titleWidth + 8, titleRect.top(), labelWidth, titleRect.height()),
                                  Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, row.label);
            }
            if (badgeWidth) {
                const QColor blue = AppColors::blue();
                const int badgeHeight = QFontMetrics(badgeFont).height() + 4;
                const QRectF badge(titleRect.left() + titleWidth + 6, titleRect.center().y() - badgeHeight / 2.0 + 0.5,
                                   badgeWidth, badgeHeight);
                QPainterPath plate;
                plate.addRoundedRect(badge, 4, 4);
                painter->fillPath(plate, AppColors::withAlpha(blue, 0.12));
                painter->setFont(badgeFont);
                painter->setPen(blue);
                painter->drawText(badge, Qt::AlignCenter | Qt::TextSingleLine, row.badge);
            }
        } else {
            const QFont& body = AppFont::body();
            const QFontMetrics bodyMetrics(body);
            const int triggerWidth = std::min(int(std::ceil(QFontMetricsF(body).horizontalAdvance(title))) + 2,
                                              titleRect.width() * 2 / 3);
            QFont triggerFont = body;
            triggerFont.setStrikeOut(!row.isEnabled && row.strikeWhenDisabled);
            painter->setFont(triggerFont);
            painter->setPen(textColour);
            const QRect trigger(titleRect.left(), titleRect.top(), triggerWidth, titleRect.height());
            painter->drawText(trigger, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              bodyMetrics.elidedText(title, Qt::ElideRight, triggerWidth));
            const int arrow = 11;
            const int arrowX = trigger.right() + 1 + 8;
            painter->drawPixmap(arrowX, titleRect.center().y() - arrow / 2,
                                tintedPixmap(libraryIcon(QStringLiteral("arrow-right")), QSize(arrow, arrow),
                                             AppColors::withAlpha(AppColors::label(palette), 0.4), ratio));
            const int detailLeft = arrowX + arrow + 8;
            QString detail = row.detail;
            detail.replace(QLatin1Char('\n'), QLatin1Char(' '));
            painter->setFont(titleFont());
            painter->drawText(QRect(detailLeft, titleRect.top(), titleRect.right() - detailLeft, titleRect.height()),
                              Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              titleMetrics.elidedText(detail, Qt::ElideRight, titleRect.right() - detailLeft));
        }
        if (!row.note.isEmpty()) {
            QString note = row.note;
            note.replace(QLatin1Char('\n'), QLatin1Char(' '));
            painter->setFont(AppFont::caption());
            painter->setPen(AppColors::secondaryLabel(palette));
            QRect noteRect(layout.text.left(), titleRect.bottom() + 1 + 4, layout.text.width(), captionMetrics.height());
            if (row.noteArrow) {
                const int arrow = 10;
                painter->drawPixmap(noteRect.left(), noteRect.center().y() - arrow / 2 + 1,
                                    tintedPixmap(libraryIcon(QStringLiteral("arrow-right")), QSize(arrow, arrow),
                                                 AppColors::secondaryLabel(palette), ratio));
                noteRect.setLeft(noteRect.left() + arrow + 4);
            }
            painter->drawText(noteRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                              captionMetrics.elidedText(note, Qt::ElideRight, noteRect.width()));
        }
        const int symbol = 14;
        auto drawSymbol = [&](const QRect& place, const QString& icon, const QColor& colour, int size) {
            painter->drawPixmap(place.center().x() - size / 2 + 1, place.center().y() - size / 2 + 1,
                                tintedPixmap(libraryIcon(icon), QSize(size, size), colour, ratio));
        };
        if (row.locked)
            drawSymbol(layout.remove, QStringLiteral("lock"), AppColors::tertiaryLabel(palette), 11);
        if (showButtons) {
            if (row.canEdit)
                drawSymbol(layout.edit, QStringLiteral("pencil"), AppColors::secondaryLabel(palette), symbol);
            if (row.canDuplicate)
                drawSymbol(layout.duplicate, QStringLiteral("duplicate"), AppColors::secondaryLabel(palette), symbol);
            drawSymbol(layout.remove, QStringLiteral("trash"), AppColors::red(), symbol);
        }
        paintToggleSwitch(*painter, QRectF(layout.toggle), row.isEnabled, true, false, palette);
        painter->restore();
    }

private:
    LibraryListView* m_view;
    mutable int m_heights[2] = { 0, 0 };
};

} // namespace

// ---- view ----

LibraryListView::LibraryListView(QWidget* parent)
    : QListView(parent)
    , m_model(new LibraryListModel(this))
{
    setModel(m_model);
    setItemDelegate(new LibraryRowDelegate(this));
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setSpacing(1);
    // Rows take the focus: the arrows move between them, Enter edits, Delete
    // asks to delete, Ctrl+D duplicates, Space switches on and off, and the
    // context menu (its key or a right click) offers the same.
    setFocusPolicy(Qt::StrongFocus);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    viewport()->setBackgroundRole(QPalette::Window);
    (void)libraryIcon(QStringLiteral("grip"));
}

LibraryListView::~LibraryListView()
{
    // Questions still open (or closed and not yet deleted) no longer report to the list.
    for (QMessageBox* box : findChildren<QMessageBox*>())
        box->disconnect(this);
}

void LibraryListView::setRows(QList<LibraryRow> rows)
{
    keepingCurrent([&] { m_model->setRows(std::move(rows)); });
}

void LibraryListView::followItems(qsizetype count, const std::function<bool(qsizetype, const LibraryRow&)>& sameAt,
                                  const std::function<LibraryRow(qsizetype)>& rowAt)
{
    keepingCurrent([&] { m_model->followItems(count, sameAt, rowAt); });
}

void LibraryListView::keepingCurrent(const std::function<void()>& change)
{
    // The keyboard's place stays on its entry when the list changes (after
    // switching it on or off, say), and goes when its entry goes.
    const auto idAt = [this](const QModelIndex& index) {
        return index.isValid() && index.row() < m_model->rows().size() ? m_model->rows().at(index.row()).id : QUuid();
    };
    const QUuid currentId = idAt(currentIndex());
    change();
    if (currentId.isNull() || idAt(currentIndex()) == currentId)
        return;
    const QList<LibraryRow>& now = m_model->rows();
    for (int i = 0; i < now.size(); ++i) {
        if (now[i].id == currentId) {
            setCurrentIndex(m_model->index(i));
            return;
        }
    }
    if (currentIndex().isValid())
        setCurrentIndex(QModelIndex());
}

QRect LibraryListView::partRect(int row, Part part) const
{
    const RowLayout layout = layoutOf(visualRect(m_model->index(row)), m_model->rows().at(row).canDuplicate);
    switch (part) {
    case Part::text:
        return layout.text;
    case Part::edit:
        return layout.edit;
    case Part::duplicate:
        return layout.duplicate;
    case Part::remove:
        return layout.remove;
    case Part::toggle:
        break;
    }
    return layout.toggle;
}

QMessageBox* LibraryListView::deleteConfirmation() const
{
    return m_confirmation;
}

void LibraryListView::mousePressEvent(QMouseEvent* event)
{
    event->accept();
    if (event->button() != Qt::LeftButton)
        return;
    m_pressPos = event->position().toPoint();
    const QModelIndex index = indexAt(m_pressPos);
    m_pressRow = index.isValid() ? index.row() : -1;
    m_dragging = false;
}

void LibraryListView::mouseMoveEvent(QMouseEvent* event)
{
    QListView::mouseMoveEvent(event);
    if (m_pressRow < 0 || !(event->buttons() & Qt::LeftButton))
        return;
    const QPoint point = event->position().toPoint();
    if (!m_dragging && (point - m_pressPos).manhattanLength() >= QApplication::startDragDistance()) {
        const RowLayout layout = layoutOf(visualRect(m_model->index(m_pressRow)),
                                          m_model->rows().at(m_pressRow).canDuplicate);
        // Dragging starts anywhere on the row but its buttons and switch.
        if (!layout.edit.contains(m_pressPos) && !layout.remove.contains(m_pressPos) && !layout.toggle.contains(m_pressPos))
            m_dragging = true;
    }
    if (m_dragging) {
        m_dropOffset = dropOffsetAt(point);
        viewport()->setCursor(Qt::ClosedHandCursor);
        viewport()->update();
    }
}

int LibraryListView::dropOffsetAt(const QPoint& point) const
{
    const QList<LibraryRow>& items = m_model->rows();
    const int rows = int(items.size());
    int offset = rows;
    for (int row = 0; row < rows; ++row) {
        const QRect rect = visualRect(m_model->index(row));
        if (point.y() < rect.center().y()) {
            offset = row;
            break;
        }
    }
    if (m_pressRow < 0 || m_pressRow >= rows)
        return offset;
    // A row stays within its group: a drop beyond it lands at the group's edge.
    const int group = items[m_pressRow].group;
    int first = m_pressRow;
    while (first > 0 && items[first - 1].group == group)
        --first;
    int end = m_pressRow + 1;
    while (end < rows && items[end].group == group)
        ++end;
    return std::clamp(offset, first, end);
}

void LibraryListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int pressRow = std::exchange(m_pressRow, -1);
    if (std::exchange(m_dragging, false)) {
        viewport()->unsetCursor();
        const int destination = std::exchange(m_dropOffset, -1);
        viewport()->update();
        if (pressRow >= 0 && destination >= 0 && destination != pressRow && destination != pressRow + 1)
            emit moveRequested(pressRow, destination);
        return;
    }
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    if (!index.isValid() || index.row() != pressRow)
        return;
    const int row = index.row();
    const LibraryRow& item = m_model->rows().at(row);
    const RowLayout layout = layoutOf(visualRect(index), item.canDuplicate);
    // The buttons can only be reached with the pointer on the row, where they show.
    const bool buttons = !item.locked;
    if (layout.toggle.contains(point)) {
        emit toggled(row, !item.isEnabled);
    } else if (buttons && layout.remove.contains(point)) {
        if (item.confirmDelete)
            askToDelete(row);
        else
            emit deleteConfirmed(row);
    } else if (buttons && item.canDuplicate && layout.duplicate.contains(point)) {
        emit duplicateRequested(row);
    } else if (buttons && item.canEdit && layout.edit.contains(point)) {
        emit editRequested(row);
    } else if (m_clickSelects) {
        // The text and the empty stretch after it select an enabled item; the handle does not.
        if (point.x() > layout.handle.right() && point.x() < layout.toggle.left() && item.isEnabled)
            emit selectRequested(row);
    } else if (layout.text.contains(point)) {
        emit editRequested(row);
    }
}

void LibraryListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    // A second click is a click of its own (a switch flipped twice goes back).
    mousePressEvent(event);
}

void LibraryListView::paintEvent(QPaintEvent* event)
{
    QListView::paintEvent(event);
    if (!m_dragging || m_dropOffset < 0)
        return;
    QPainter painter(viewport());
    const int rows = m_model->rowCount();
    int y = 0;
    if (m_dropOffset < rows)
        y = visualRect(m_model->index(m_dropOffset)).top();
    else if (rows > 0)
        y = visualRect(m_model->index(rows - 1)).bottom() + 1;
    painter.setPen(QPen(AppColors::accent(palette()), 2));
    painter.drawLine(8, y, viewport()->width() - 8, y);
}

bool LibraryListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (index.isValid()) {
            const LibraryRow& item = m_model->rows().at(index.row());
            const RowLayout layout = layoutOf(visualRect(index), item.canDuplicate);
            std::optional<LocalizedString> tip;
            QRect place;
            if (layout.remove.contains(help->pos())) {
                tip = item.locked ? LocalizedString::builtInStyleReadonly : LocalizedString::delete_;
                place = layout.remove;
            } else if (item.canDuplicate && !item.locked && layout.duplicate.contains(help->pos())) {
                tip = LocalizedString::duplicate;
                place = layout.duplicate;
            }
            if (tip) {
                QToolTip::showText(help->globalPos(), L(*tip), viewport(), place);
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QListView::viewportEvent(event);
}

void LibraryListView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    const int row = current.isValid() ? current.row() : -1;
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (row >= 0 && row < m_model->rows().size()) {
        const LibraryRow& item = m_model->rows().at(row);
        if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && item.canEdit && !item.locked) {
            emit editRequested(row);
            return;
        }
        if (plain && event->key() == Qt::Key_Space) {
            emit toggled(row, !item.isEnabled);
            return;
        }
        // Deleting still asks first.
        if (plain && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && !item.locked) {
            askToDelete(row);
            return;
        }
        if (event->modifiers() == Qt::ControlModifier && event->key() == Qt::Key_D && item.canDuplicate && !item.locked) {
            emit duplicateRequested(row);
            return;
        }
    }
    if (plain && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down || event->key() == Qt::Key_Home
                  || event->key() == Qt::Key_End || event->key() == Qt::Key_PageUp || event->key() == Qt::Key_PageDown)) {
        QListView::keyPressEvent(event);
        viewport()->update();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LibraryListView::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(0));
    viewport()->update();
}

void LibraryListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

QMenu* LibraryListView::rowMenu(int row)
{
    if (row < 0 || row >= m_model->rows().size())
        return nullptr;
    const LibraryRow& item = m_model->rows().at(row);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    const QUuid id = item.id;
    // The row may have moved by the time an item is chosen.
    const auto rowOf = [this, id] {
        const QList<LibraryRow>& rows = m_model->rows();
        for (int i = 0; i < rows.size(); ++i)
            if (rows[i].id == id)
                return i;
        return -1;
    };
    if (item.canEdit && !item.locked) {
        QAction* edit = menu->addAction(m_editText.isEmpty() ? L(LocalizedString::menuEdit) : m_editText);
        edit->setShortcut(QKeySequence(Qt::Key_Return));
        connect(edit, &QAction::triggered, this, [this, rowOf] { if (const int r = rowOf(); r >= 0) emit editRequested(r); });
    }
    if (item.canDuplicate && !item.locked) {
        QAction* duplicate = menu->addAction(L(LocalizedString::duplicate));
        duplicate->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_D));
        connect(duplicate, &QAction::triggered, this, [this, rowOf] { if (const int r = rowOf(); r >= 0) emit duplicateRequested(r); });
    }
    if (!item.locked) {
        QAction* remove = menu->addAction(L(LocalizedString::delete_));
        remove->setShortcut(QKeySequence(Qt::Key_Delete));
        connect(remove, &QAction::triggered, this, [this, rowOf] { if (const int r = rowOf(); r >= 0) askToDelete(r); });
    }
    return menu;
}

void LibraryListView::contextMenuEvent(QContextMenuEvent* event)
{
    QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(viewport()->mapFrom(this, event->pos()))
                                                                     : currentIndex();
    if (!index.isValid())
        return;
    setCurrentIndex(index);
    QMenu* menu = rowMenu(index.row());
    if (!menu || menu->isEmpty()) {
        delete menu;
        return;
    }
    const QPoint at = event->reason() == QContextMenuEvent::Mouse
        ? event->globalPos()
        : viewport()->mapToGlobal(visualRect(index).center());
    menu->popup(at);
}

void LibraryListView::askToDelete(int row)
{
    if (m_confirmation)
        m_confirmation->close();
    const LibraryRow item = m_model->rows().at(row);
    // The question is in the body, naming the item: the window title is
    // elided or not shown at all by some window managers.
    auto* box = new QMessageBox(QMessageBox::Warning, L(LocalizedString::deleteConfirmTitle),
                                L(LocalizedString::deleteConfirmQuestion).arg(item.title), QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* cancel = box->addButton(L(LocalizedString::cancel), QMessageBox::RejectRole);
    QPushButton* remove = box->addButton(L(LocalizedString::delete_), QMessageBox::DestructiveRole);
    box->setDefaultButton(cancel);
    const QUuid id = item.id;
    connect(remove, &QAbstractButton::clicked, this, [this, id] {
        const QList<LibraryRow>& rows = m_model->rows();
        for (int i = 0; i < rows.size(); ++i) {
            if (rows[i].id == id) {
                emit deleteConfirmed(i);
                return;
            }
        }
    });
    connect(box, &QObject::destroyed, this, [this, id] {
        if (m_confirmingId == id)
            m_confirmingId = QUuid();
        viewport()->update();
    });
    m_confirmingId = id;
    m_confirmation = box;
    box->open();
}

} // namespace parlen
