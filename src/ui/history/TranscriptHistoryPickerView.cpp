#include "ui/history/TranscriptHistoryPickerView.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/services/AudioHistoryService.h"
#include "core/services/KeptRecordings.h"
#include "platform/Clipboard.h"
#include "ui/feedback/FeedbackStyle.h"
#include "ui/feedback/SymbolIcons.h"
#include "ui/history/HistoryRecordList.h"

#include <QAbstractListModel>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <limits>

namespace parlen {

namespace {

QColor separatorColor(const FeedbackColors& colors)
{
    return withOpacity(colors.label, colors.dark ? 0.16 : 0.12);
}

QColor tertiaryColor(const FeedbackColors& colors)
{
    return withOpacity(colors.label, 0.45);
}

QString colorName(const QColor& color)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(color.red()).arg(color.green()).arg(color.blue()).arg(color.alphaF());
}

QPixmap symbol(const QString& name, int size, const QColor& color, const QWidget* widget)
{
    QPixmap pixmap = symbolPixmap(name, size, color, widget ? widget->devicePixelRatioF() : 1.0);
    return pixmap;
}

QIcon symbolIcon(const QString& name, int size, const QColor& color, const QWidget* widget)
{
    return QIcon(symbol(name, size, color, widget));
}

QWidget* separator(QWidget* parent, bool vertical, QList<QWidget*>& into)
{
    auto* line = new QWidget(parent);
    if (vertical)
        line->setFixedWidth(1);
    else
        line->setFixedHeight(1);
    line->setAttribute(Qt::WA_StyledBackground);
    into.append(line);
    return line;
}

// The first line of a text, for a one-line row.
QString firstLine(const QString& text)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return line;
}

} // namespace

// ---- the list ----

class PickerListModel : public QAbstractListModel {
public:
    explicit PickerListModel(const HistoryPickerModel& picker, QObject* parent)
        : QAbstractListModel(parent), m_picker(picker)
    {
        reload();
    }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(m_rows.size()); }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= m_rows.size())
            return {};
        if (role == Qt::DisplayRole)
            return historyRowText(m_rows.at(index.row()).record);
        return {};
    }

    struct Row {
        DictationRecord record;
        bool hasAudio = false;
    };
    const Row& row(int index) const { return m_rows.at(index); }
    int selectedIndex() const { return m_picker.selectedIndex(); }

    // Follows the picker: a new list resets the rows, a new selection repaints them.
    void update()
    {
        const QList<DictationRecord>& records = m_picker.filteredRecords();
        bool same = records.size() == m_rows.size();
        for (qsizetype i = 0; same && i < records.size(); ++i)
            same = records.at(i) == m_rows.at(i).record;
        if (!same) {
            beginResetModel();
            reload();
            endResetModel();
        } else if (!m_rows.isEmpty()) {
            emit dataChanged(index(0), index(int(m_rows.size()) - 1));
        }
    }

private:
    void reload()
    {
        m_rows.clear();
        for (const DictationRecord& record : m_picker.filteredRecords())
            m_rows.append({ record, record.hasAudioFile() });
    }

    const HistoryPickerModel& m_picker;
    QList<Row> m_rows;
};

namespace {

class PickerRowDelegate : public QStyledItemDelegate {
public:
    PickerRowDelegate(const PickerListModel& rows, QObject* parent) : QStyledItemDelegate(parent), m_rows(rows) { }

    static constexpr int rowHeight = 46;
    static constexpr int rowSpacing = 2;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override
    {
        return QSize(option.rect.width(), rowHeight + rowSpacing);
    }

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        const PickerListModel::Row& row = m_rows.row(index.row());
        const bool selected = index.row() == m_rows.selectedIndex();
        const FeedbackColors colors = FeedbackColors::current();
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        const QRectF rect = QRectF(option.rect).adjusted(0, rowSpacing / 2.0, 0, -rowSpacing / 2.0);
        if (selected) {
            QPainterPath background;
            background.addRoundedRect(rect, 6, 6);
            painter->fillPath(background, withOpacity(colors.accent, 0.15));
        }
        // The number badge.
        const QRectF badge(rect.left() + 8, rect.center().y() - 10, 20, 20);
        painter->setPen(Qt::NoPen);
        painter->setBrush(selected ? colors.accent : separatorColor(colors));
        painter->drawEllipse(badge);
        painter->setFont(feedbackFont(10, QFont::Medium));
        painter->setPen(selected ? QColor(Qt::white) : colors.secondaryLabel);
        painter->drawText(badge, Qt::AlignCenter, QString::number(index.row() + 1));

        // The text and the meta line.
        const qreal left = badge.right() + 8;
        const qreal width = rect.right() - 8 - left;
        QFont textFont = feedbackFont(12);
        painter->setFont(textFont);
        // A kept recording's note is the program's words, drawn fainter than dictated text.
        const bool note = KeptRecordings::holdsOnlyRecording(row.record);
        painter->setPen(note ? (selected ? colors.secondaryLabel : tertiaryColor(colors))
                             : (selected ? colors.label : colors.secondaryLabel));
        const QFontMetricsF textMetrics(textFont);
        const QRectF textRect(left, rect.top() + 6, width, textMetrics.height());
        painter->drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter,
                          textMetrics.elidedText(firstLine(historyRowText(row.record)), Qt::ElideRight, width));

        const QFont metaFont = feedbackFont(10);
        const QFontMetricsF metaMetrics(metaFont);
        const qreal metaTop = textRect.bottom() + 3;
        const qreal metaHeight = metaMetrics.height() + 2;
        qreal x = left;
        auto drawMeta = [&](const QString& text, const QFont& font, const QColor& color) {
            painter->setFont(font);
            painter->setPen(color);
            const qreal w = QFontMetricsF(font).horizontalAdvance(text);
            painter->drawText(QRectF(x, metaTop, w + 1, metaHeight), Qt::AlignLeft | Qt::AlignVCenter, text);
            x += w + 6;
        };
        const QColor tertiary = tertiaryColor(colors);
        drawMeta(TranscriptHistoryPickerView::relativeDate(row.record.date, Clock::shared().now()), metaFont, tertiary);
        if (row.record.presetName && !row.record.presetName->isEmpty()) {
            const QFont presetFont = feedbackFont(10, QFont::Medium);
            const QString name = QFontMetricsF(presetFont).elidedText(*row.record.presetName, Qt::ElideRight, 90);
            const qreal w = QFontMetricsF(presetFont).horizontalAdvance(name) + 8;
            const QRectF capsule(x, metaTop, w, metaHeight);
            QPainterPath path;
            path.addRoundedRect(capsule, metaHeight / 2, metaHeight / 2);
            painter->fillPath(path, withOpacity(colors.accent, 0.1));
            painter->setFont(presetFont);
            painter->setPen(withOpacity(colors.accent, 0.8));
            painter->drawText(capsule, Qt::AlignCenter, name);
            x += w + 6;
        }
        drawMeta(QString::number(row.record.wordCount) + QLatin1Char(' ')
                     + L(pluralKey(row.record.wordCount, LocalizedString::wordsCountOne, LocalizedString::wordsCountFew, LocalizedString::wordsCount)),
                 metaFont, tertiary);
        if (row.hasAudio)
            paintSymbol(*painter, QRectF(x, metaTop + (metaHeight - 8) / 2, 8, 8), QStringLiteral("speaker.wave.2.fill"),
                        withOpacity(colors.accent, 0.6));
        painter->restore();
    }

private:
    const PickerListModel& m_rows;
};

} // namespace

// ---- the card ----

TranscriptHistoryPickerView::TranscriptHistoryPickerView(QWidget* parent) : QWidget(parent)
{
    setFixedSize(cardSize);
    setObjectName(QStringLiteral("historyPickerCard"));

    auto* root = new QHBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    auto* left = new QWidget(this);
    left->setFixedWidth(listWidth);
    auto* leftLayout = new QVBoxLayout(left);
    leftLayout->setContentsMargins(0, 0, 0, 0);
    leftLayout->setSpacing(0);

    // Header.
    auto* header = new QWidget(left);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(12, 10, 12, 10);
    headerLayout->setSpacing(6);
    m_headerIcon = new QLabel(header);
    m_title = new QLabel(header);
    m_count = new QLabel(header);
    m_closeButton = new QToolButton(header);
    m_closeButton->setAutoRaise(true);
    // The buttons are reached by Tab (a click leaves the focus in the search field).
    m_closeButton->setFocusPolicy(Qt::TabFocus);
    m_closeButton->setCursor(Qt::PointingHandCursor);
    headerLayout->addWidget(m_headerIcon);
    headerLayout->addWidget(m_title);
    headerLayout->addWidget(m_count);
    headerLayout->addStretch(1);
    headerLayout->addWidget(m_closeButton);
    leftLayout->addWidget(header);

    // Search field.
    auto* searchOuter = new QWidget(left);
    auto* searchOuterLayout = new QVBoxLayout(searchOuter);
    searchOuterLayout->setContentsMargins(10, 0, 10, 8);
    m_searchBox = new QWidget(searchOuter);
    m_searchBox->setObjectName(QStringLiteral("historySearchBox"));
    m_searchBox->setAttribute(Qt::WA_StyledBackground);
    auto* searchLayout = new QHBoxLayout(m_searchBox);
    searchLayout->setContentsMargins(10, 6, 10, 6);
    searchLayout->setSpacing(6);
    m_searchIcon = new QLabel(m_searchBox);
    m_search = new QLineEdit(m_searchBox);
    m_search->setFrame(false);
    m_search->setFont(feedbackFont(12));
    m_search->setClearButtonEnabled(false);
    m_clearSearch = new QToolButton(m_searchBox);
    m_clearSearch->setAutoRaise(true);
    m_clearSearch->setFocusPolicy(Qt::TabFocus);
    m_clearSearch->setVisible(false);
    // Flat buttons show no focus of their own: a ring marks the keyboard's place.
    for (QToolButton* button : { m_closeButton, m_clearSearch })
        button->setStyleSheet(QStringLiteral("QToolButton { border: 1px solid transparent; border-radius: 4px; outline: none; }"
                                             "QToolButton:focus { border-color: palette(highlight); }"));
    searchLayout->addWidget(m_searchIcon);
    searchLayout->addWidget(m_search, 1);
    searchLayout->addWidget(m_clearSearch);
    searchOuterLayout->addWidget(m_searchBox);
    leftLayout->addWidget(searchOuter);
    leftLayout->addWidget(separator(left, false, m_separators));

    // The list, or the empty state.
    m_listModel = new PickerListModel(m_model, this);
    m_listBox = new QWidget(left);
    auto* listBoxLayout = new QVBoxLayout(m_listBox);
    listBoxLayout->setContentsMargins(6, 4, 6, 4);
    m_list = new QListView(m_listBox);
    listBoxLayout->addWidget(m_list);
    m_list->setModel(m_listModel);
    m_list->setItemDelegate(new PickerRowDelegate(*m_listModel, m_list));
    // The list is driven from the search field (Up, Down, Return), as a list of suggestions is.
    m_list->setFocusPolicy(Qt::NoFocus);
    m_list->setFocusProxy(m_search);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setSelectionMode(QAbstractItemView::NoSelection);
    m_list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setUniformItemSizes(true);
    m_list->setAttribute(Qt::WA_TranslucentBackground);
    m_list->viewport()->setAutoFillBackground(false);
    leftLayout->addWidget(m_listBox, 1);

    m_empty = new QWidget(left);
    auto* emptyLayout = new QVBoxLayout(m_empty);
    emptyLayout->setSpacing(12);
    emptyLayout->addStretch(1);
    m_emptyIcon = new QLabel(m_empty);
    m_emptyIcon->setAlignment(Qt::AlignCenter);
    m_emptyText = new QLabel(m_empty);
    m_emptyText->setAlignment(Qt::AlignCenter);
    m_emptyText->setFont(feedbackFont(12));
    emptyLayout->addWidget(m_emptyIcon);
    emptyLayout->addWidget(m_emptyText);
    emptyLayout->addStretch(1);
    leftLayout->addWidget(m_empty, 1);

    // Undo after a deletion.
    m_undoBar = new QWidget(left);
    auto* undoLayout = new QHBoxLayout(m_undoBar);
    undoLayout->setContentsMargins(12, 6, 10, 6);
    m_undoText = new QLabel(m_undoBar);
    m_undoText->setFont(feedbackFont(11));
    m_undoButton = new QPushButton(m_undoBar);
    m_undoButton->setFlat(true);
    m_undoButton->setFocusPolicy(Qt::TabFocus);
    m_undoButton->setCursor(Qt::PointingHandCursor);
    undoLayout->addWidget(m_undoText, 1);
    undoLayout->addWidget(m_undoButton);
    m_undoBar->setVisible(false);
    leftLayout->addWidget(separator(left, false, m_separators));
    leftLayout->addWidget(m_undoBar);

    // Key legend.
    auto* footer = new QWidget(left);
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(10, 8, 10, 8);
    footerLayout->setSpacing(12);
    const QList<QStringList> legend = { { QStringLiteral("↑"), QStringLiteral("↓") }, { QStringLiteral("⏎") }, { QStringLiteral("esc") } };
    for (const QStringList& keys : legend) {
        auto* hint = new QWidget(footer);
        auto* hintLayout = new QHBoxLayout(hint);
        hintLayout->setContentsMargins(0, 0, 0, 0);
        hintLayout->setSpacing(3);
        for (const QString& key : keys) {
            auto* cap = new QLabel(key, hint);
            cap->setFont(feedbackFont(9, QFont::Medium));
            cap->setContentsMargins(4, 2, 4, 2);
            cap->setAttribute(Qt::WA_StyledBackground);
            m_keyCaps.append(cap);
            hintLayout->addWidget(cap);
        }
        auto* caption = new QLabel(hint);
        caption->setFont(feedbackFont(10));
        m_keyCaptions.append(caption);
        hintLayout->addWidget(caption);
        footerLayout->addWidget(hint);
    }
    footerLayout->addStretch(1);
    leftLayout->addWidget(footer);

    root->addWidget(left);
    root->addWidget(separator(this, true, m_separators));
    m_preview = new HistoryPreviewPane(this);
    root->addWidget(m_preview, 1);

    m_title->setFont(feedbackFont(13, QFont::DemiBold));
    m_count->setFont(feedbackFont(12));

    connect(&m_model, &HistoryPickerModel::changed, this, &TranscriptHistoryPickerView::modelChanged);
    connect(&m_model, &HistoryPickerModel::undoChanged, this, [this] { m_undoBar->setVisible(m_model.canUndo()); });
    connect(&m_model, &HistoryPickerModel::insertRequested, this, &TranscriptHistoryPickerView::insertRequested);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_clearSearch->setVisible(!text.isEmpty());
        m_model.setSearchText(text);
    });
    connect(m_clearSearch, &QToolButton::clicked, m_search, &QLineEdit::clear);
    connect(m_closeButton, &QToolButton::clicked, this, &TranscriptHistoryPickerView::closeRequested);
    connect(m_undoButton, &QPushButton::clicked, &m_model, &HistoryPickerModel::undoDelete);
    connect(m_list, &QListView::clicked, this, [this](const QModelIndex& index) { m_model.setSelectedIndex(index.row()); });
    connect(m_list, &QListView::doubleClicked, this, [this](const QModelIndex& index) {
        if (index.row() < m_model.filteredRecords().size())
            m_model.insertRecord(m_model.filteredRecords().at(index.row()));
    });
    connect(m_preview, &HistoryPreviewPane::insertRequested, this, &TranscriptHistoryPickerView::insertRequested);
    connect(m_preview, &HistoryPreviewPane::deleteRequested, &m_model, &HistoryPickerModel::deleteRecord);
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this, &TranscriptHistoryPickerView::retranslate);

    m_search->installEventFilter(this);
    installEventFilter(this);
    retranslate();
    restyle();
    modelChanged();
}

TranscriptHistoryPickerView::~TranscriptHistoryPickerView() = default;

void TranscriptHistoryPickerView::focusSearch()
{
    m_search->setFocus(Qt::OtherFocusReason);
}

QString TranscriptHistoryPickerView::formatDuration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    const qint64 whole = seconds >= double(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max()
                                                                                 : qint64(seconds);
    if (whole < 60)
        return QStringLiteral("%1 s").arg(whole % 60);
    return QStringLiteral("%1 min %2 s").arg(whole / 60).arg(whole % 60);
}

QString TranscriptHistoryPickerView::relativeDate(const QDateTime& date, const QDateTime& now)
{
    const qint64 seconds = std::max<qint64>(0, date.secsTo(now));
    if (seconds < 60)
        return L(LocalizedString::relativeNow);
    if (seconds < 3600)
        return L(LocalizedString::relativeMinutesAgo).arg(seconds / 60);
    if (seconds < 86400)
        return L(LocalizedString::relativeHoursAgo).arg(seconds / 3600);
    return L(LocalizedString::relativeDaysAgo).arg(seconds / 86400);
}

bool TranscriptHistoryPickerView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (handleKey(key->key(), key->modifiers()))
            return true;
    } else if (event->type() == QEvent::ShortcutOverride) {
        // Keys the line edit would keep for itself (Ctrl+Z, Delete…) come here first.
        auto* key = static_cast<QKeyEvent*>(event);
        const bool undo = key->matches(QKeySequence::Undo) && m_model.canUndo();
        const bool remove = (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace)
            && (m_search->text().isEmpty() || (key->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier)));
        if (undo || remove) {
            event->accept();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

bool TranscriptHistoryPickerView::handleKey(int key, Qt::KeyboardModifiers modifiers)
{
    switch (key) {
    case Qt::Key_Up:
        m_model.moveUp();
        return true;
    case Qt::Key_Down:
        m_model.moveDown();
        return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
        m_model.insertSelected();
        return true;
    case Qt::Key_Escape:
        emit closeRequested();
        return true;
    case Qt::Key_Delete:
    case Qt::Key_Backspace:
        return m_model.deleteKey(modifiers & (Qt::ControlModifier | Qt::ShiftModifier));
    case Qt::Key_Z:
        if ((modifiers & Qt::ControlModifier) && m_model.canUndo()) {
            m_model.undoDelete();
            return true;
        }
        return false;
    default:
        return false;
    }
}

void TranscriptHistoryPickerView::modelChanged()
{
    m_listModel->update();
    const bool empty = m_model.filteredRecords().isEmpty();
    m_listBox->setVisible(!empty);
    m_empty->setVisible(empty);
    m_count->setText(QStringLiteral("(%1)").arg(m_model.filteredRecords().size()));
    const FeedbackColors colors = FeedbackColors::current();
    m_emptyIcon->setPixmap(symbol(m_model.searchText().isEmpty() ? QStringLiteral("waveform.badge.mic")
                                                                 : QStringLiteral("doc.text.magnifyingglass"),
                                  32, withOpacity(colors.secondaryLabel, 0.5), this));
    m_preview->showRecord(m_model.selectedRecord());
    scrollToSelection();
}

void TranscriptHistoryPickerView::scrollToSelection()
{
    const int row = m_model.selectedIndex();
    if (row >= 0 && row < m_listModel->rowCount())
        m_list->scrollTo(m_listModel->index(row), QAbstractItemView::PositionAtCenter);
}

void TranscriptHistoryPickerView::retranslate()
{
    m_title->setText(L(LocalizedString::transcriptHistory));
    m_search->setPlaceholderText(L(LocalizedString::searchInHistory));
    m_emptyText->setText(L(LocalizedString::noTranscripts));
    m_undoText->setText(L(LocalizedString::historyRecordDeleted));
    m_undoButton->setText(L(LocalizedString::undo));
    m_closeButton->setToolTip(L(LocalizedString::close));
    m_closeButton->setAccessibleName(L(LocalizedString::close));
    m_clearSearch->setToolTip(L(LocalizedString::clearSearch));
    m_clearSearch->setAccessibleName(L(LocalizedString::clearSearch));
    m_search->setAccessibleName(L(LocalizedString::searchInHistory));
    const LocalizedString captions[] = { LocalizedString::selectItem, LocalizedString::insertItem, LocalizedString::close };
    for (int i = 0; i < m_keyCaptions.size(); ++i)
        m_keyCaptions[i]->setText(L(captions[i]));
    m_preview->retranslate();
    m_listModel->update();
    m_list->viewport()->update();
}

void TranscriptHistoryPickerView::restyle()
{
    const FeedbackColors colors = FeedbackColors::current();
    const QString secondary = colorName(colors.secondaryLabel);
    m_headerIcon->setPixmap(symbol(QStringLiteral("clock.arrow.circlepath"), 14, colors.secondaryLabel, this));
    m_title->setStyleSheet(QStringLiteral("color: %1;").arg(colorName(colors.label)));
    m_count->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    m_closeButton->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), 16, colors.secondaryLabel, this));
    m_closeButton->setIconSize(QSize(16, 16));
    m_searchIcon->setPixmap(symbol(QStringLiteral("magnifyingglass"), 11, colors.secondaryLabel, this));
    m_clearSearch->setIcon(symbolIcon(QStringLiteral("xmark.circle.fill"), 11, colors.secondaryLabel, this));
    m_clearSearch->setIconSize(QSize(11, 11));
    // The search field sits on a slightly darker (lighter in dark mode) well.
    m_searchBox->setStyleSheet(QStringLiteral("#historySearchBox { background: %1; border-radius: 6px; }")
                                   .arg(colorName(withOpacity(colors.label, colors.dark ? 0.08 : 0.05))));
    m_search->setStyleSheet(QStringLiteral("QLineEdit { background: transparent; color: %1; }").arg(colorName(colors.label)));
    m_emptyText->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    m_undoText->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    m_undoButton->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; font-weight: 600; padding: 2px 6px; }")
                                    .arg(colorName(colors.accent)));
    for (QLabel* cap : std::as_const(m_keyCaps))
        cap->setStyleSheet(QStringLiteral("background: %1; color: %2; border-radius: 3px;")
                               .arg(colorName(separatorColor(colors)), colorName(colors.label)));
    for (QLabel* caption : std::as_const(m_keyCaptions))
        caption->setStyleSheet(QStringLiteral("color: %1;").arg(secondary));
    for (QWidget* line : std::as_const(m_separators))
        line->setStyleSheet(QStringLiteral("background: %1;").arg(colorName(separatorColor(colors))));
    m_list->setStyleSheet(QStringLiteral("QListView { background: transparent; }"));
    m_preview->restyle();
    m_list->viewport()->update();
}

void TranscriptHistoryPickerView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QWidget::changeEvent(event);
}

// ---- the preview ----

HistoryPreviewPane::HistoryPreviewPane(QWidget* parent) : QWidget(parent)
{
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    m_placeholder = new QWidget(this);
    auto* placeholderLayout = new QVBoxLayout(m_placeholder);
    placeholderLayout->setSpacing(12);
    placeholderLayout->addStretch(1);
    m_placeholderIcon = new QLabel(m_placeholder);
    m_placeholderIcon->setAlignment(Qt::AlignCenter);
    m_placeholderText = new QLabel(m_placeholder);
    m_placeholderText->setAlignment(Qt::AlignCenter);
    m_placeholderText->setFont(feedbackFont(12));
    placeholderLayout->addWidget(m_placeholderIcon);
    placeholderLayout->addWidget(m_placeholderText);
    placeholderLayout->addStretch(1);
    root->addWidget(m_placeholder, 1);

    m_content = new QWidget(this);
    auto* content = new QVBoxLayout(m_content);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    m_text = new QPlainTextEdit(m_content);
    m_text->setReadOnly(true);
    m_text->setFrameShape(QFrame::NoFrame);
    m_text->setFont(feedbackFont(13));
    m_text->setFocusPolicy(Qt::StrongFocus);
    m_text->setTabChangesFocus(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_text->document()->setDocumentMargin(16);
    content->addWidget(m_text, 1);
    content->addWidget(separator(m_content, false, m_separators));

    m_details = new QWidget(m_content);
    m_detailsLayout = new QVBoxLayout(m_details);
    m_detailsLayout->setContentsMargins(16, 10, 16, 10);
    m_detailsLayout->setSpacing(6);
    content->addWidget(m_details);
    content->addWidget(separator(m_content, false, m_separators));

    auto* actions = new QWidget(m_content);
    auto* actionsLayout = new QHBoxLayout(actions);
    actionsLayout->setContentsMargins(16, 10, 16, 10);
    actionsLayout->setSpacing(12);
    auto makeButton = [actions](QPushButton*& button) {
        button = new QPushButton(actions);
        button->setFlat(true);
        button->setFocusPolicy(Qt::TabFocus);
        button->setCursor(Qt::PointingHandCursor);
        button->setFont(feedbackFont(11));
        button->setIconSize(QSize(11, 11));
    };
    makeButton(m_play);
    makeButton(m_copy);
    makeButton(m_insert);
    makeButton(m_transcribe);
    makeButton(m_delete);
    actionsLayout->addWidget(m_play);
    actionsLayout->addWidget(m_copy);
    actionsLayout->addWidget(m_insert);
    actionsLayout->addWidget(m_transcribe);
    actionsLayout->addStretch(1);
    actionsLayout->addWidget(m_delete);
    content->addWidget(actions);
    root->addWidget(m_content, 1);

    connect(m_play, &QPushButton::clicked, this, &HistoryPreviewPane::togglePlayback);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        if (m_record)
            Clipboard::shared().setText(m_record->processedText);
    });
    connect(m_insert, &QPushButton::clicked, this, [this] {
        if (m_record)
            emit insertRequested(m_record->processedText);
    });
    connect(m_delete, &QPushButton::clicked, this, [this] {
        if (m_record)
            emit deleteRequested(*m_record);
    });
    connect(m_transcribe, &QPushButton::clicked, this, [this] {
        if (m_record && KeptRecordings::canBeTranscribed(*m_record) && !KeptRecordings::shared().isTranscribing(m_record->id))
            KeptRecordings::shared().transcribe(m_record->id);
    });
    connect(&AudioHistoryService::shared(), &AudioHistoryService::playbackChanged, this, &HistoryPreviewPane::updatePlayButton);
    connect(&KeptRecordings::shared(), &KeptRecordings::transcribingChanged, this, &HistoryPreviewPane::updateActions);
    showRecord(std::nullopt);
}

void HistoryPreviewPane::showRecord(const std::optional<DictationRecord>& record)
{
    const bool sameText = m_record && record && historyRowText(*m_record) == historyRowText(*record);
    m_record = record;
    m_placeholder->setVisible(!record);
    m_content->setVisible(bool(record));
    if (record && !sameText)
        m_text->setPlainText(historyRowText(*record));
    rebuildDetails();
    updatePlayButton();
    updateActions();
}

void HistoryPreviewPane::updateActions()
{
    // A record that holds only a kept recording has no text to copy or insert:
    // it offers the transcription of its recording while that is still there.
    const bool note = m_record && KeptRecordings::holdsOnlyRecording(*m_record);
    m_copy->setVisible(!note);
    m_insert->setVisible(!note);
    // The note reads fainter than a dictated text.
    const FeedbackColors colors = FeedbackColors::current();
    m_text->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }")
                              .arg(colorName(note ? colors.secondaryLabel : colors.label)));
    const bool transcribable = note && KeptRecordings::canBeTranscribed(*m_record);
    m_transcribe->setVisible(transcribable);
    if (!transcribable)
        return;
    const bool running = KeptRecordings::shared().isTranscribing(m_record->id);
    m_transcribe->setEnabled(!running);
    m_transcribe->setText(L(running ? LocalizedString::processingTranscribing : LocalizedString::keptRecordingTranscribe));
}

QWidget* HistoryPreviewPane::detailRow(const QString& symbolName, const QString& text)
{
    const FeedbackColors colors = FeedbackColors::current();
    auto* row = new QWidget(m_details);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* icon = new QLabel(row);
    icon->setFixedWidth(14);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(symbol(symbolName, 10, colors.secondaryLabel, this));
    auto* label = new QLabel(text, row);
    label->setObjectName(QStringLiteral("detailText"));
    label->setTextFormat(Qt::PlainText);
    label->setFont(feedbackFont(11));
    label->setStyleSheet(QStringLiteral("color: %1;").arg(colorName(colors.secondaryLabel)));
    layout->addWidget(icon);
    layout->addWidget(label);
    layout->addStretch(1);
    return row;
}

void HistoryPreviewPane::rebuildDetails()
{
    while (QLayoutItem* item = m_detailsLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    if (!m_record)
        return;
    const DictationRecord& r = *m_record;
    const QLocale locale;
    m_detailsLayout->addWidget(detailRow(QStringLiteral("calendar"),
                                         locale.toString(r.date.toLocalTime().date(), QLocale::ShortFormat) + QLatin1Char(' ')
                                             + locale.toString(r.date.toLocalTime().time(), QLocale::ShortFormat)));
    m_detailsLayout->addWidget(detailRow(QStringLiteral("clock"), L(LocalizedString::duration) + QStringLiteral(": ")
                                             + TranscriptHistoryPickerView::formatDuration(r.durationSeconds)));
    // Words and characters side by side.
    auto* counts = new QWidget(m_details);
    auto* countsLayout = new QHBoxLayout(counts);
    countsLayout->setContentsMargins(0, 0, 0, 0);
    countsLayout->setSpacing(16);
    QWidget* words = detailRow(QStringLiteral("text.word.spacing"),
                               QString::number(r.wordCount) + QLatin1Char(' ')
                                   + L(pluralKey(r.wordCount, LocalizedString::wordsCountOne, LocalizedString::wordsCountFew, LocalizedString::wordsCount)));
    QWidget* characters = detailRow(QStringLiteral("character.cursor.ibeam"),
                                    QString::number(r.characterCount) + QLatin1Char(' ')
                                        + L(pluralKey(r.characterCount, LocalizedString::charactersOne,
                                                      LocalizedString::charactersFew, LocalizedString::characters)));
    words->setParent(counts);
    characters->setParent(counts);
    countsLayout->addWidget(words);
    countsLayout->addWidget(characters);
    countsLayout->addStretch(1);
    m_detailsLayout->addWidget(counts);
    if (r.presetName)
        m_detailsLayout->addWidget(detailRow(QStringLiteral("wand.and.stars"), *r.presetName));
    if (r.transcriptionModel)
        m_detailsLayout->addWidget(detailRow(QStringLiteral("cpu"), L(LocalizedString::transcriptionModelLabel)
                                                 + QStringLiteral(": ") + *r.transcriptionModel));
    if (r.isOffline.value_or(false))
        m_detailsLayout->addWidget(detailRow(QStringLiteral("bolt.slash"), L(LocalizedString::offline)));
    // Rows added to a pane already on screen show only when told to.
    for (int i = 0; i < m_detailsLayout->count(); ++i)
        if (QWidget* row = m_detailsLayout->itemAt(i)->widget())
            row->show();
}

QStringList HistoryPreviewPane::detailTexts() const
{
    QStringList texts;
    for (const QLabel* label : m_details->findChildren<QLabel*>(QStringLiteral("detailText")))
        texts.append(label->text());
    return texts;
}

void HistoryPreviewPane::updatePlayButton()
{
    const bool hasAudio = m_record && m_record->hasAudioFile();
    m_play->setVisible(hasAudio);
    if (!hasAudio)
        return;
    const bool playing = AudioHistoryService::shared().currentlyPlayingFileName() == m_record->audioFileName;
    const FeedbackColors colors = FeedbackColors::current();
    const QColor color = playing ? colors.accent : colors.label;
    m_play->setText(playing ? QStringLiteral("Stop") : L(LocalizedString::playAudio));
    m_play->setIcon(symbolIcon(playing ? QStringLiteral("stop.fill") : QStringLiteral("play.fill"), 11, color, this));
    m_play->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0; }").arg(colorName(color)));
}

void HistoryPreviewPane::togglePlayback()
{
    if (!m_record || !m_record->audioFileName)
        return;
    AudioHistoryService& audio = AudioHistoryService::shared();
    if (audio.currentlyPlayingFileName() == m_record->audioFileName)
        audio.stopPlayback();
    else
        audio.play(*m_record->audioFileName);
}

void HistoryPreviewPane::retranslate()
{
    m_placeholderText->setText(L(LocalizedString::selectItem));
    m_text->setAccessibleName(L(LocalizedString::preview));
    m_copy->setText(L(LocalizedString::copyItem));
    m_insert->setText(L(LocalizedString::insertItem));
    m_delete->setText(L(LocalizedString::deleteItem));
    rebuildDetails();
    updatePlayButton();
    updateActions();
}

void HistoryPreviewPane::restyle()
{
    const FeedbackColors colors = FeedbackColors::current();
    m_placeholderIcon->setPixmap(symbol(QStringLiteral("doc.text"), 32, withOpacity(colors.secondaryLabel, 0.4), this));
    m_placeholderText->setStyleSheet(QStringLiteral("color: %1;").arg(colorName(colors.secondaryLabel)));
    auto style = [&](QPushButton* button, const QString& symbolName, const QColor& color) {
        button->setIcon(symbolIcon(symbolName, 11, color, this));
        button->setStyleSheet(QStringLiteral("QPushButton { color: %1; border: none; padding: 2px 0; }").arg(colorName(color)));
    };
    style(m_copy, QStringLiteral("doc.on.doc"), colors.label);
    style(m_insert, QStringLiteral("text.insert"), colors.label);
    style(m_transcribe, QStringLiteral("doc.text"), colors.accent);
    // While the recording is transcribed the button only says so.
    m_transcribe->setStyleSheet(m_transcribe->styleSheet()
                                + QStringLiteral(" QPushButton:disabled { color: %1; }").arg(colorName(colors.secondaryLabel)));
    style(m_delete, QStringLiteral("trash"), colors.red);
    for (QWidget* line : std::as_const(m_separators))
        line->setStyleSheet(QStringLiteral("background: %1;").arg(colorName(separatorColor(colors))));
    rebuildDetails();
    updatePlayButton();
    updateActions();
}

} // namespace parlen
