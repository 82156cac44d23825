#include "ui/history/HistoryRecordList.h"

#include "ui/history/HistoryFormatting.h"
#include "ui/history/HistoryViews.h"
#include "ui/settings/SettingsWidgets.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/KeptRecordings.h"

#include <QApplication>
#include <QHelpEvent>
#include <QLocale>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QTextLayout>
#include <QToolTip>

namespace parlen {

// ---- model ----

QString historyRowText(const DictationRecord& record)
{
    return KeptRecordings::holdsOnlyRecording(record) ? KeptRecordings::noteShown(record) : record.processedText;
}

void HistoryListModel::setRecords(const QList<DictationRecord>& history, std::optional<QList<qsizetype>> rows)
{
    QList<QUuid> ids;
    ids.reserve(rows ? rows->size() : history.size());
    if (rows) {
        for (qsizetype row : std::as_const(*rows))
            ids.append(history.at(row).id);
    } else {
        for (const DictationRecord& record : history)
            ids.append(record.id);
    }
    const qsizetype before = m_ids.size();
    const qsizetype after = ids.size();
    const qsizetype common = std::min(before, after);
    qsizetype head = 0;
    while (head < common && m_ids.at(head) == ids.at(head))
        ++head;
    qsizetype tail = 0;
    while (tail < common - head && m_ids.at(before - 1 - tail) == ids.at(after - 1 - tail))
        ++tail;
    const auto take = [&] {
        m_history = &history;
        m_rows = std::move(rows);
        m_ids = std::move(ids);
    };
    if (head + tail == before && head + tail == after) {
        take();
    } else if (head + tail == before) {
        beginInsertRows({}, int(head), int(after - tail - 1));
        take();
        endInsertRows();
    } else if (head + tail == after) {
        beginRemoveRows({}, int(head), int(before - tail - 1));
        take();
        endRemoveRows();
    } else {
        beginResetModel();
        take();
        endResetModel();
        return;
    }
    // The records kept may have new texts (a re-formatted one): the rows in sight are drawn again.
    if (after > 0)
        emit dataChanged(index(0), index(int(after - 1)));
}

const DictationRecord& HistoryListModel::record(int row) const
{
    return m_history->at(m_rows ? m_rows->at(row) : qsizetype(row));
}

QList<DictationRecord> HistoryListModel::records() const
{
    QList<DictationRecord> listed;
    listed.reserve(m_ids.size());
    for (int row = 0; row < m_ids.size(); ++row)
        listed.append(record(row));
    return listed;
}

int HistoryListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : int(m_ids.size());
}

QVariant HistoryListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= m_ids.size())
        return {};
    if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)
        return historyRowText(record(index.row()));
    return {};
}

// ---- geometry ----

namespace {

constexpr int padX = 12;
constexpr int padY = 8;
constexpr int columnGap = 12;
constexpr int actionColumnWidth = 80;
constexpr int lineGap = 6;
constexpr int actionSymbol = 14;
constexpr int actionGap = 8;

const QFont& previewFont() { return AppFont::body(); }
const QFont& factsFont() { return AppFont::caption(); }

int badgeLineHeight()
{
    return historyBadgeSize({ QStringLiteral("bolt"), QStringLiteral("Online"), {}, {} }).height();
}

} // namespace

int HistoryRowLayout::rowHeight()
{
    const QFontMetrics preview(previewFont());
    const QFontMetrics facts(factsFont());
    return padY * 2 + preview.lineSpacing() * 2 + lineGap + facts.height() + lineGap + badgeLineHeight();
}

HistoryRowLayout HistoryRowLayout::of(const QRect& row)
{
    HistoryRowLayout layout;
    const QRect inner = row.adjusted(padX, padY, -padX, -padY);
    layout.actionColumn = QRect(inner.right() - actionColumnWidth + 1, inner.top(), actionColumnWidth, inner.height());
    layout.textColumn = QRect(inner.left(), inner.top(), inner.width() - actionColumnWidth - columnGap, inner.height());
    const QFontMetrics preview(previewFont());
    const QFontMetrics facts(factsFont());
    layout.preview = QRect(layout.textColumn.left(), layout.textColumn.top(), layout.textColumn.width(),
                           preview.lineSpacing() * 2);
    layout.facts = QRect(layout.textColumn.left(), layout.preview.bottom() + 1 + lineGap, layout.textColumn.width(),
                         facts.height());
    layout.badges = QRect(layout.textColumn.left(), layout.facts.bottom() + 1 + lineGap, layout.textColumn.width(),
                          badgeLineHeight());
    // Four buttons, centred in the column; without a re-format action the first place stays empty.
    const int button = actionSymbol + 4;
    const int total = 4 * button + 3 * actionGap;
    int x = layout.actionColumn.left() + (actionColumnWidth - total) / 2;
    const int y = layout.actionColumn.center().y() - button / 2;
    for (QRect& action : layout.actions) {
        action = QRect(x, y, button, button);
        x += button + actionGap;
    }
    return layout;
}

std::optional<HistoryRowLayout::Action> HistoryRowLayout::actionAt(const QPoint& point) const
{
    for (int i = 0; i < 4; ++i) {
        if (actions[i].adjusted(-2, -4, 2, 4).contains(point))
            return Action(i);
    }
    return std::nullopt;
}

namespace {

struct ActionLook {
    QString icon;
    LocalizedString tooltip;
};

// A record that holds only a kept recording has no text to copy or to re-format.
bool offersAction(const DictationRecord& record, HistoryRowLayout::Action action)
{
    return !KeptRecordings::holdsOnlyRecording(record)
        || (action != HistoryRowLayout::Action::reformat && action != HistoryRowLayout::Action::copy);
}

ActionLook actionLook(HistoryRowLayout::Action action, bool copied)
{
    switch (action) {
    case HistoryRowLayout::Action::reformat:
        return { QStringLiteral("wand"), LocalizedString::changeStyle };
    case HistoryRowLayout::Action::copy:
        return { copied ? QStringLiteral("checkmark") : QStringLiteral("copy"), LocalizedString::copyItem };
    case HistoryRowLayout::Action::detail:
        return { QStringLiteral("eye"), LocalizedString::detail };
    case HistoryRowLayout::Action::remove:
        break;
    }
    return { QStringLiteral("trash"), LocalizedString::delete_ };
}

// The play button's look in the badge line: the same shape as a badge.
HistoryBadge playBadge(const DictationRecord& record, const QPalette& palette)
{
    const bool playing = AudioHistoryService::shared().currentlyPlayingFileName() == record.audioFileName;
    return { playing ? QStringLiteral("stop") : QStringLiteral("play"),
             playing ? QStringLiteral("Stop") : L(LocalizedString::playAudio), Qt::white, AppColors::accent(palette),
             false };
}

// The button that transcribes a kept recording, in the same shape; while the
// recording is being transcribed it says so and takes no click.
HistoryBadge transcribeBadge(const DictationRecord& record, const QPalette& palette)
{
    if (KeptRecordings::shared().isTranscribing(record.id))
        return { QStringLiteral("waveform"), L(LocalizedString::processingTranscribing), AppColors::secondaryLabel(palette),
                 AppColors::withAlpha(AppColors::secondaryLabel(palette), 0.15), false };
    return { QStringLiteral("doc-text"), L(LocalizedString::keptRecordingTranscribe), Qt::white, AppColors::accent(palette),
             false };
}

// Where the badges, the play button and the transcribe button of a row go, in that order.
QList<QRect> badgeRects(const DictationRecord& record, const HistoryRowLayout& layout, const QPalette& palette,
                        QList<HistoryBadge>* badgesOut = nullptr)
{
    QList<HistoryBadge> badges = historyRecordBadges(record.isOffline, record.transcriptionModel, record.presetName,
                                                     palette);
    if (record.hasAudioFile())
        badges.append(playBadge(record, palette));
    if (KeptRecordings::canBeTranscribed(record))
        badges.append(transcribeBadge(record, palette));
    QList<QRect> rects;
    int x = layout.badges.left();
    for (const HistoryBadge& badge : badges) {
        const int room = layout.badges.right() + 1 - x;
        const QSize size = historyBadgeSize(badge, badge.elide ? std::max(40, room / 2) : -1);
        rects.append(QRect(QPoint(x, layout.badges.top()), size));
        x += size.width() + 6;
    }
    if (badgesOut)
        *badgesOut = badges;
    return rects;
}

class HistoryRowDelegate : public QStyledItemDelegate {
public:
    explicit HistoryRowDelegate(HistoryListView* view)
        : QStyledItemDelegate(view)
        , m_view(view)
    {
    }

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const override
    {
        return QSize(200, HistoryRowLayout::rowHeight());
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const DictationRecord& record = m_view->historyModel()->record(index.row());
        const QPalette& palette = option.palette;
        const bool focused = m_view->hasFocus() && m_view->currentIndex() == index;
        const bool hovered = (option.state & QStyle::State_MouseOver) || focused;
        const HistoryRowLayout layout = HistoryRowLayout::of(option.rect);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        if (hovered) {
            QPainterPath path;
            path.addRoundedRect(option.rect, 8, 8);
            painter->fillPath(path, AppColors::hoverFill(palette));
        }
        if (focused) {
            painter->setPen(QPen(AppColors::accent(palette), 2));
            painter->setBrush(Qt::NoBrush);
            painter->drawRoundedRect(QRectF(option.rect).adjusted(1, 1, -1, -1), 8, 8);
        }
        // A kept recording's note is the program's, not dictated text: it is drawn as a secondary text.
        paintPreview(*painter, layout.preview, historyRowText(record),
                     KeptRecordings::holdsOnlyRecording(record) ? AppColors::secondaryLabel(palette) : AppColors::label(palette));
        paintFacts(*painter, layout.facts, record, palette);
        QList<HistoryBadge> badges;
        const QList<QRect> rects = badgeRects(record, layout, palette, &badges);
        for (qsizetype i = 0; i < badges.size(); ++i)
            paintHistoryBadge(*painter, rects[i].topLeft(), badges[i], rects[i].width());
        if (hovered) {
            const qreal ratio = painter->device()->devicePixelRatioF();
            const bool copied = m_view->isShowingCopied(record.id);
            for (int i = 0; i < 4; ++i) {
                const auto action = HistoryRowLayout::Action(i);
                if (!offersAction(record, action))
                    continue;
                const ActionLook look = actionLook(action, copied);
                QColor colour = AppColors::secondaryLabel(palette);
                if (action == HistoryRowLayout::Action::remove)
                    colour = AppColors::red();
                else if (action == HistoryRowLayout::Action::copy && copied)
                    colour = AppColors::green();
                const QRect place = layout.actions[i];
                painter->drawPixmap(place.left() + 2, place.top() + 2,
                                    tintedPixmap(historyIcon(look.icon), QSize(actionSymbol, actionSymbol), colour,
                                                 ratio));
            }
        }
        painter->restore();
    }

private:
    static void paintPreview(QPainter& painter, const QRect& rect, const QString& text, const QColor& colour)
    {
        // Two lines at most, the second elided; the text is laid out as plain text.
        // Blank lines between paragraphs are left out of the two lines.
        static const QRegularExpression lineBreaks(QStringLiteral("\\s*\\n\\s*"));
        QString plain = text.trimmed();
        plain.replace(lineBreaks, QString(QChar::LineSeparator));
        QTextLayout layout(plain, previewFont());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        const QFontMetrics metrics(previewFont());
        layout.beginLayout();
        QList<QTextLine> lines;
        while (lines.size() < 2) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            line.setLineWidth(rect.width());
            line.setPosition(QPointF(0, lines.size() * metrics.lineSpacing()));
            lines.append(line);
        }
        layout.endLayout();
        painter.setPen(colour);
        painter.setFont(previewFont());
        if (lines.isEmpty())
            return;
        const QTextLine& last = lines.last();
        const bool more = last.textStart() + last.textLength() < plain.size();
        if (lines.size() == 1 || !more) {
            for (const QTextLine& line : lines)
                line.draw(&painter, rect.topLeft());
            return;
        }
        lines.first().draw(&painter, rect.topLeft());
        QString rest = plain.mid(last.textStart());
        rest.replace(QChar::LineSeparator, QLatin1Char(' '));
        rest = rest.trimmed();
        painter.drawText(QRect(rect.left(), rect.top() + metrics.lineSpacing(), rect.width(), metrics.lineSpacing()),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         metrics.elidedText(rest, Qt::ElideRight, rect.width()));
    }

    static void paintFacts(QPainter& painter, const QRect& rect, const DictationRecord& record, const QPalette& palette)
    {
        const QColor colour = AppColors::secondaryLabel(palette);
        const QFontMetrics metrics(factsFont());
        painter.setFont(factsFont());
        const qreal ratio = painter.device()->devicePixelRatioF();
        const int symbol = 11;
        const std::pair<QString, QString> facts[] = {
            { QStringLiteral("calendar"), shortDateTimeText(record.date) },
            { QStringLiteral("text-words"),
              QStringLiteral("%1 %2").arg(record.wordCount).arg(L(pluralKey(record.wordCount, LocalizedString::wordsCountOne, LocalizedString::wordsCountFew, LocalizedString::wordsCount))) },
            { QStringLiteral("waveform"), formatFixed(record.durationSeconds, 0) + QStringLiteral(" s") },
        };
        int x = rect.left();
        for (const auto& [icon, text] : facts) {
            painter.drawPixmap(x, rect.center().y() - symbol / 2,
                               tintedPixmap(historyIcon(icon), QSize(symbol, symbol), colour, ratio));
            x += symbol + 4;
            const int width = metrics.horizontalAdvance(text);
            painter.setPen(colour);
            painter.drawText(QRect(x, rect.top(), width + 1, rect.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
            x += width + 8;
        }
    }

    HistoryListView* m_view;
};

} // namespace

// ---- view ----

HistoryListView::HistoryListView(QWidget* parent)
    : QListView(parent)
    , m_model(new HistoryListModel(this))
{
    setModel(m_model);
    setItemDelegate(new HistoryRowDelegate(this));
    setUniformItemSizes(true);
    setSpacing(4);
    setSelectionMode(QAbstractItemView::NoSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setMouseTracking(true);
    viewport()->setAttribute(Qt::WA_Hover);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    // Rows take the focus: arrows move, Enter shows the detail, Ctrl+C copies,
    // Delete asks to delete, and the context menu offers every action.
    setFocusPolicy(Qt::StrongFocus);
    (void)historyIcon(QStringLiteral("play"));
    // The page scrolls, not the list: the list is as tall as its rows.
    const auto fitRows = [this] {
        updateGeometry();
        setFixedHeight(contentHeight());
    };
    connect(m_model, &QAbstractItemModel::modelReset, this, fitRows);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, fitRows);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, fitRows);
    connect(&AudioHistoryService::shared(), &AudioHistoryService::playbackChanged, viewport(),
            qOverload<>(&QWidget::update));
    connect(&KeptRecordings::shared(), &KeptRecordings::transcribingChanged, viewport(), qOverload<>(&QWidget::update));
    setFixedHeight(contentHeight());
}

int HistoryListView::contentHeight() const
{
    const int rows = m_model->rowCount();
    return rows * (HistoryRowLayout::rowHeight() + 2 * spacing()) + 2 * frameWidth();
}

QSize HistoryListView::sizeHint() const
{
    return QSize(400, contentHeight());
}

QSize HistoryListView::minimumSizeHint() const
{
    return QSize(200, contentHeight());
}

QRect HistoryListView::playButtonRect(int row) const
{
    const DictationRecord& record = m_model->record(row);
    if (!record.hasAudioFile())
        return {};
    const HistoryRowLayout layout = HistoryRowLayout::of(visualRect(m_model->index(row)));
    const QList<QRect> rects = badgeRects(record, layout, palette());
    return rects.at(rects.size() - (KeptRecordings::canBeTranscribed(record) ? 2 : 1));
}

QRect HistoryListView::transcribeButtonRect(int row) const
{
    const DictationRecord& record = m_model->record(row);
    if (!KeptRecordings::canBeTranscribed(record))
        return {};
    const HistoryRowLayout layout = HistoryRowLayout::of(visualRect(m_model->index(row)));
    return badgeRects(record, layout, palette()).last();
}

void HistoryListView::transcribe(const DictationRecord& record)
{
    if (KeptRecordings::canBeTranscribed(record) && !KeptRecordings::shared().isTranscribing(record.id))
        emit transcribeRequested(record);
}

QStringList HistoryListView::badgeTexts(int row) const
{
    QList<HistoryBadge> badges;
    badgeRects(m_model->record(row), HistoryRowLayout::of(visualRect(m_model->index(row))), palette(), &badges);
    QStringList texts;
    for (const HistoryBadge& badge : badges)
        texts.append(badge.text);
    return texts;
}

QRect HistoryListView::actionRect(int row, HistoryRowLayout::Action action) const
{
    return HistoryRowLayout::of(visualRect(m_model->index(row))).actions[int(action)];
}

QMessageBox* HistoryListView::deleteConfirmation() const
{
    return m_confirmation;
}

void HistoryListView::mousePressEvent(QMouseEvent* event)
{
    // Clicks act on release; the press only keeps the view from selecting.
    event->accept();
}

void HistoryListView::mouseMoveEvent(QMouseEvent* event)
{
    QListView::mouseMoveEvent(event);
    const QModelIndex index = indexAt(event->position().toPoint());
    if (!index.isValid()) {
        viewport()->unsetCursor();
        return;
    }
    const HistoryRowLayout layout = HistoryRowLayout::of(visualRect(index));
    const QPoint point = event->position().toPoint();
    const bool onButton = layout.actionAt(point) || playButtonRect(index.row()).contains(point)
        || transcribeButtonRect(index.row()).contains(point);
    if (onButton || layout.textColumn.contains(point))
        viewport()->setCursor(Qt::PointingHandCursor);
    else
        viewport()->unsetCursor();
}

void HistoryListView::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    if (std::exchange(m_releaseEndsDoubleClick, false))
        return;
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return;
    const DictationRecord record = m_model->record(index.row());
    const HistoryRowLayout layout = HistoryRowLayout::of(visualRect(index));
    if (const auto action = layout.actionAt(point); action && offersAction(record, *action)) {
        switch (*action) {
        case HistoryRowLayout::Action::reformat:
            emit reformatRequested(record);
            return;
        case HistoryRowLayout::Action::copy:
            copyFromButton(record);
            return;
        case HistoryRowLayout::Action::detail:
            emit recordTapped(record);
            return;
        case HistoryRowLayout::Action::remove:
            askToDelete(record);
            return;
        }
    }
    if (transcribeButtonRect(index.row()).contains(point)) {
        transcribe(record);
        return;
    }
    if (playButtonRect(index.row()).contains(point)) {
        auto& audio = AudioHistoryService::shared();
        if (audio.currentlyPlayingFileName() == record.audioFileName)
            audio.stopPlayback();
        else
            audio.play(*record.audioFileName);
        return;
    }
    if (layout.textColumn.contains(point)) {
        // A tap waits out the double-click time: a double click copies instead.
        m_pendingTap = Clock::shared().singleShot(Milliseconds(QApplication::doubleClickInterval()), this,
                                                  [this, record] { emit recordTapped(record); });
    }
}

void HistoryListView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const QPoint point = event->position().toPoint();
    const QModelIndex index = indexAt(point);
    if (!index.isValid())
        return;
    const HistoryRowLayout layout = HistoryRowLayout::of(visualRect(index));
    if (layout.actionAt(point) || playButtonRect(index.row()).contains(point)
        || transcribeButtonRect(index.row()).contains(point))
        return;
    m_pendingTap.cancel();
    m_releaseEndsDoubleClick = true;
    const DictationRecord& record = m_model->record(index.row());
    if (offersAction(record, HistoryRowLayout::Action::copy))
        emit copyRequested(record);
}

bool HistoryListView::viewportEvent(QEvent* event)
{
    if (event->type() == QEvent::ToolTip) {
        auto* help = static_cast<QHelpEvent*>(event);
        const QModelIndex index = indexAt(help->pos());
        if (index.isValid()) {
            const HistoryRowLayout layout = HistoryRowLayout::of(visualRect(index));
            if (const auto action = layout.actionAt(help->pos()); action && offersAction(m_model->record(index.row()), *action)) {
                QToolTip::showText(help->globalPos(), L(actionLook(*action, false).tooltip), viewport(),
                                   layout.actions[int(*action)]);
                return true;
            }
        }
        QToolTip::hideText();
        event->ignore();
        return true;
    }
    return QListView::viewportEvent(event);
}

void HistoryListView::keyPressEvent(QKeyEvent* event)
{
    const QModelIndex current = currentIndex();
    const bool plain = event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier;
    if (current.isValid() && current.row() < m_model->rowCount()) {
        const DictationRecord record = m_model->record(current.row());
        if (plain && (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
            emit recordTapped(record);
            return;
        }
        if (event->matches(QKeySequence::Copy)) {
            if (offersAction(record, HistoryRowLayout::Action::copy))
                copyFromButton(record);
            return;
        }
        // Deleting still asks first.
        if (plain && (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace)) {
            askToDelete(record);
            return;
        }
    }
    if (plain && (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down || event->key() == Qt::Key_Home
                  || event->key() == Qt::Key_End)) {
        QListView::keyPressEvent(event);
        viewport()->update();
        return;
    }
    QWidget::keyPressEvent(event);
}

void HistoryListView::focusInEvent(QFocusEvent* event)
{
    QListView::focusInEvent(event);
    if (!currentIndex().isValid() && m_model->rowCount() > 0)
        setCurrentIndex(m_model->index(0));
    viewport()->update();
}

void HistoryListView::focusOutEvent(QFocusEvent* event)
{
    QListView::focusOutEvent(event);
    viewport()->update();
}

QMenu* HistoryListView::rowMenu(int row)
{
    if (row < 0 || row >= m_model->rowCount())
        return nullptr;
    const DictationRecord record = m_model->record(row);
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    if (KeptRecordings::canBeTranscribed(record)) {
        QAction* item = menu->addAction(L(LocalizedString::keptRecordingTranscribe));
        item->setEnabled(!KeptRecordings::shared().isTranscribing(record.id));
        connect(item, &QAction::triggered, this, [this, record] { transcribe(record); });
    }
    for (const auto action : { HistoryRowLayout::Action::copy, HistoryRowLayout::Action::reformat,
                               HistoryRowLayout::Action::detail, HistoryRowLayout::Action::remove }) {
        if (!offersAction(record, action))
            continue;
        QAction* item = menu->addAction(L(actionLook(action, false).tooltip));
        connect(item, &QAction::triggered, this, [this, action, record] {
            switch (action) {
            case HistoryRowLayout::Action::reformat:
                emit reformatRequested(record);
                break;
            case HistoryRowLayout::Action::copy:
                copyFromButton(record);
                break;
            case HistoryRowLayout::Action::detail:
                emit recordTapped(record);
                break;
            case HistoryRowLayout::Action::remove:
                askToDelete(record);
                break;
            }
        });
    }
    return menu;
}

void HistoryListView::contextMenuEvent(QContextMenuEvent* event)
{
    const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(viewport()->mapFrom(this, event->pos()))
                                                                           : currentIndex();
    if (!index.isValid())
        return;
    setCurrentIndex(index);
    if (QMenu* menu = rowMenu(index.row()))
        menu->popup(event->reason() == QContextMenuEvent::Mouse ? event->globalPos()
                                                                : viewport()->mapToGlobal(visualRect(index).center()));
}

void HistoryListView::copyFromButton(const DictationRecord& record)
{
    emit copyRequested(record);
    const QUuid id = record.id;
    m_copied[id] += 1;
    viewport()->update();
    // Every click schedules its own end; the first one due ends the checkmark.
    Clock::shared().singleShot(copiedDuration, this, [this, id] {
        m_copied.remove(id);
        viewport()->update();
    });
}

void HistoryListView::askToDelete(const DictationRecord& record)
{
    if (m_confirmation)
        m_confirmation->close();
    // The question is in the body too: the window title is elided or not
    // shown at all by some window managers.
    auto* box = new QMessageBox(QMessageBox::Warning, L(LocalizedString::deleteConfirmTitle),
                                L(LocalizedString::deleteConfirmTitle), QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(historyDeleteConfirmationMessage(historyRowText(record)));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->addButton(L(LocalizedString::cancel), QMessageBox::RejectRole);
    QPushButton* remove = box->addButton(L(LocalizedString::delete_), QMessageBox::DestructiveRole);
    box->setDefaultButton(qobject_cast<QPushButton*>(box->buttons().first()));
    connect(remove, &QAbstractButton::clicked, this, [this, record] { emit deleteConfirmed(record); });
    m_confirmation = box;
    box->open();
}

} // namespace parlen
