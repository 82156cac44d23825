#include "ui/history/HistoryAndStatisticsTab.h"

#include "base/OwnThread.h"
#include "ui/history/HistoryDetailView.h"
#include "ui/history/HistoryRecordList.h"
#include "ui/history/HistoryViews.h"
#include "ui/settings/SettingsWidgets.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/services/KeptRecordings.h"
#include "core/store/AppState.h"
#include "platform/Clipboard.h"

#include <QFutureWatcher>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

namespace parlen {

namespace {

// A rounded field-coloured box with a hairline border: the search box and the trash button.
class FieldBox : public QWidget {
public:
    explicit FieldBox(int radius, QWidget* parent)
        : QWidget(parent)
        , m_radius(radius)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), m_radius, m_radius);
        painter.fillPath(path, palette().color(QPalette::Base));
        painter.setPen(QPen(AppColors::separator(palette()), 0.5));
        painter.drawPath(path);
    }

private:
    int m_radius;
};

QWidget* makeEmptyState(const QString& icon, const QString& headline, const QString& hint, QWidget* parent)
{
    auto* state = new QWidget(parent);
    auto* column = new QVBoxLayout(state);
    column->setContentsMargins(0, 40, 0, 40);
    column->setSpacing(16);
    column->addWidget(new SymbolView(icon, 48, QPalette::PlaceholderText, state), 0, Qt::AlignHCenter);
    auto* title = makeLabel(headline, AppFont::font(13, QFont::DemiBold), state);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    if (!hint.isEmpty()) {
        auto* text = makeLabel(hint, AppFont::font(12), state, QPalette::PlaceholderText);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        column->addWidget(text);
    }
    column->addStretch();
    return state;
}

} // namespace

HistoryAndStatisticsTab::HistoryAndStatisticsTab(QWidget* parent)
    : QWidget(parent)
{
    (void)historyIcon(QStringLiteral("history"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // Header: the title, then (while there is a history) the period, the search and the trash button.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 24, 24, 24);
    header->setSpacing(12);
    header->addWidget(makeLabel(L(LocalizedString::historyTitle), AppFont::font(28, QFont::Bold), this));
    header->addStretch();
    m_headerControls = new QWidget(this);
    auto* controls = new QHBoxLayout(m_headerControls);
    controls->setContentsMargins(0, 0, 0, 0);
    controls->setSpacing(12);
    m_periods = new SegmentedControl(m_headerControls);
    for (HistoryPeriod period : allHistoryPeriods)
        m_periods->addSegment(L(historyPeriodLabelKey(period)), historyPeriodRawValue(period));
    m_periods->setValue(historyPeriodRawValue(m_period));
    connect(m_periods, &SegmentedControl::valueChosen, this, [this](const QVariant& value) {
        if (const auto period = historyPeriodFromRawValue(value.toString()))
            setSelectedPeriod(*period);
    });
    controls->addWidget(m_periods);

    auto* searchBox = new FieldBox(8, m_headerControls);
    auto* search = new QHBoxLayout(searchBox);
    search->setContentsMargins(8, 4, 8, 4);
    search->setSpacing(4);
    search->addWidget(new SymbolView(QStringLiteral("search"), 12, QPalette::PlaceholderText, searchBox));
    m_search = new QLineEdit(searchBox);
    m_search->setFrame(false);
    m_search->setFixedWidth(120);
    m_search->setFont(AppFont::font(12));
    m_search->setPlaceholderText(L(LocalizedString::searchPlaceholder));
    m_search->setAccessibleName(L(LocalizedString::searchPlaceholder));
    QPalette fieldPalette = m_search->palette();
    fieldPalette.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(fieldPalette);
    search->addWidget(m_search);
    auto* searchClear = new SymbolButton(QStringLiteral("clear"), 10, QPalette::PlaceholderText, searchBox);
    searchClear->setAccessibleName(L(LocalizedString::clearSearch));
    searchClear->setToolTip(L(LocalizedString::clearSearch));
    m_searchClear = searchClear;
    m_searchClear->hide();
    search->addWidget(m_searchClear);
    connect(m_searchClear, &QAbstractButton::clicked, m_search, &QLineEdit::clear);
    connect(m_search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_searchClear->setVisible(!text.isEmpty());
        refresh();
    });
    controls->addWidget(searchBox);

    auto* trashBox = new FieldBox(6, m_headerControls);
    trashBox->setFixedSize(28, 28);
    auto* trashLayout = new QHBoxLayout(trashBox);
    trashLayout->setContentsMargins(0, 0, 0, 0);
    auto* trash = new SymbolButton(QStringLiteral("trash"), 13, AppColors::withAlpha(AppColors::red(), 0.8), trashBox);
    trash->setToolTip(L(LocalizedString::clearHistory));
    trash->setAccessibleName(L(LocalizedString::clearHistory));
    trashLayout->addWidget(trash, 0, Qt::AlignCenter);
    m_clear = trash;
    connect(m_clear, &QAbstractButton::clicked, this, &HistoryAndStatisticsTab::askToClear);
    controls->addWidget(trashBox);
    header->addWidget(m_headerControls);
    outer->addLayout(header);
    outer->addWidget(new SettingsDivider(0, 0, this));

    // The scrolling part: the statistics and the list.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls inside, the area follows
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(20);
    m_statistics = new QWidget(content);
    column->addWidget(m_statistics);

    auto* section = new QVBoxLayout;
    section->setSpacing(16);
    m_countLine = new QWidget(content);
    auto* countLine = new QHBoxLayout(m_countLine);
    countLine->setContentsMargins(0, 0, 0, 0);
    countLine->addStretch();
    m_count = makeLabel(QString(), AppFont::caption(), m_countLine, QPalette::PlaceholderText);
    countLine->addWidget(m_count);
    section->addWidget(m_countLine);

    m_listStack = new QStackedWidget(content);
    m_noHistory = makeEmptyState(QStringLiteral("history"), L(LocalizedString::noHistory), QString(), m_listStack);
    m_noResults = makeEmptyState(QStringLiteral("search"), L(LocalizedString::noResults),
                                 L(LocalizedString::noResultsHint), m_listStack);
    m_list = new HistoryListView(m_listStack);
    m_listStack->addWidget(m_noHistory);
    m_listStack->addWidget(m_noResults);
    m_listStack->addWidget(m_list);
    section->addWidget(m_listStack);
    column->addLayout(section);
    column->addStretch();
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);

    connect(m_list, &HistoryListView::recordTapped, this, &HistoryAndStatisticsTab::openDetail);
    connect(m_list, &HistoryListView::copyRequested, this,
            [](const DictationRecord& record) { Clipboard::shared().setText(record.processedText); });
    connect(m_list, &HistoryListView::deleteConfirmed, this,
            [](const DictationRecord& record) { AppState::shared().deleteRecord(record.id); });
    connect(m_list, &HistoryListView::reformatRequested, this, &HistoryAndStatisticsTab::chooseReformat);
    connect(m_list, &HistoryListView::transcribeRequested, this,
            [](const DictationRecord& record) { KeptRecordings::shared().transcribe(record.id); });

    buildStatistics();
    m_overlay = new ReformatOverlay(this);
    connect(&AppState::shared(), &AppState::historyChanged, this, [this] {
        refreshStatistics();
        refresh();
        // A page opened before the history was read folds it once it is in.
        prepareSearch();
    });
    refreshStatistics();
    refresh();
    prepareSearch();
}

bool HistoryAndStatisticsTab::isSearchPrepared() const
{
    return m_searchIndex.isPreparedFor(AppState::shared().history());
}

void HistoryAndStatisticsTab::prepareSearch()
{
    const QList<DictationRecord>& history = AppState::shared().history();
    if (m_preparingSearch || history.isEmpty() || m_searchIndex.hasFoldedTexts())
        return;
    // Folding every record's texts takes long with a long history: it is done
    // while the page opens, on a worker, not at the first keystroke.
    m_preparingSearch = true;
    auto* watcher = new QFutureWatcher<HistorySearch::Index>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        m_preparingSearch = false;
        m_searchIndex.adopt(watcher->future().takeResult());
    });
    watcher->setFuture(QtConcurrent::run(&workerPool(), &HistorySearch::prepare, history));
}

void HistoryAndStatisticsTab::buildStatistics()
{
    auto* grid = new QGridLayout(m_statistics);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(8);
    const std::pair<LocalizedString, QString> cards[] = {
        { LocalizedString::totalRecordings, QStringLiteral("mic") },
        { LocalizedString::totalWords, QStringLiteral("text-words") },
        { LocalizedString::totalSentences, QStringLiteral("align-left") },
        { LocalizedString::normPages, QStringLiteral("doc-text") },
        { LocalizedString::totalTime, QStringLiteral("timer") },
        { LocalizedString::averageSpeed, QStringLiteral("speedometer") },
    };
    int position = 0;
    for (const auto& [title, icon] : cards) {
        auto* card = new StatCard(L(title), QString(), icon, m_statistics);
        m_cards.append(card);
        grid->addWidget(card, position / 2, position % 2);
        ++position;
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
}

void HistoryAndStatisticsTab::refreshStatistics()
{
    const bool hasHistory = !AppState::shared().history().isEmpty();
    m_headerControls->setVisible(hasHistory);
    m_statistics->setVisible(hasHistory);
    if (!hasHistory)
        return;
    const DictationStatistics statistics = currentStatistics();
    const QString values[] = {
        QString::number(statistics.totalRecords),
        formatCount(statistics.totalWords),
        formatCount(statistics.totalSentences),
        decimalText(statistics.totalNormopages, 1),
        statistics.formattedDuration(),
        formatFixed(statistics.averageWordsPerMinute, 0) + QLatin1Char(' ') + L(LocalizedString::wordsPerMin),
    };
    for (int i = 0; i < 6; ++i)
        m_cards[i]->setValue(values[i]);
}

void HistoryAndStatisticsTab::refresh()
{
    const QList<DictationRecord>& history = AppState::shared().history();
    std::optional<QList<qsizetype>> rows = m_searchIndex.listedRows(history, m_period, m_search->text(), Clock::shared().now());
    const qsizetype listed = rows ? rows->size() : history.size();
    const bool hasHistory = !history.isEmpty();
    m_countLine->setVisible(listed > 0);
    m_count->setText(historyRecordCountText(listed));
    // The rows of the store's list, not copies of its records.
    m_list->historyModel()->setRecords(history, std::move(rows));
    if (!hasHistory)
        m_listStack->setCurrentWidget(m_noHistory);
    else if (listed == 0)
        m_listStack->setCurrentWidget(m_noResults);
    else
        m_listStack->setCurrentWidget(m_list);
    // The stack is as tall as the page it shows.
    m_listStack->setFixedHeight(m_listStack->currentWidget() == m_list ? m_list->contentHeight()
                                                                       : m_listStack->currentWidget()->sizeHint().height());
}

void HistoryAndStatisticsTab::setSelectedPeriod(HistoryPeriod period)
{
    m_period = period;
    m_periods->setValue(historyPeriodRawValue(period));
    refreshStatistics();
    refresh();
}

QString HistoryAndStatisticsTab::searchText() const
{
    return m_search->text();
}

void HistoryAndStatisticsTab::setSearchText(const QString& text)
{
    m_search->setText(text);
}

QList<DictationRecord> HistoryAndStatisticsTab::filteredRecords() const
{
    return m_searchIndex.listed(AppState::shared().history(), m_period, m_search->text(), Clock::shared().now());
}

DictationStatistics HistoryAndStatisticsTab::currentStatistics() const
{
    // All time is what the store keeps counted as records are added; the
    // other periods are counted over the whole history.
    if (m_period == HistoryPeriod::allTime)
        return AppState::shared().statistics();
    const ExtendedStatistics statistics = AppState::shared().extendedStatistics();
    switch (m_period) {
    case HistoryPeriod::today:
        return statistics.today;
    case HistoryPeriod::thisWeek:
        return statistics.thisWeek;
    case HistoryPeriod::thisMonth:
        return statistics.thisMonth;
    case HistoryPeriod::allTime:
        break;
    }
    return statistics.allTime;
}

QWidget* HistoryAndStatisticsTab::emptyState() const
{
    QWidget* shown = m_listStack->currentWidget();
    return shown == m_list ? nullptr : shown;
}

QMessageBox* HistoryAndStatisticsTab::clearConfirmation() const { return m_clearConfirmation; }
HistoryDetailView* HistoryAndStatisticsTab::detail() const { return m_detail; }
StylePickerSheet* HistoryAndStatisticsTab::stylePicker() const { return m_picker; }

void HistoryAndStatisticsTab::askToClear()
{
    if (m_clearConfirmation)
        m_clearConfirmation->close();
    // The records listed now are the ones the confirmation counts, and the only ones it deletes.
    QList<QUuid> ids;
    for (const DictationRecord& record : filteredRecords())
        ids.append(record.id);
    const QString query = m_search->text();
    auto* box = new QMessageBox(QMessageBox::Warning, historyClearConfirmationTitle(m_period, query, ids.size()),
                                historyClearConfirmationMessage(m_period, query), QMessageBox::NoButton, this);
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    QPushButton* cancel = box->addButton(L(LocalizedString::cancel), QMessageBox::RejectRole);
    QPushButton* remove = box->addButton(historyClearButtonText(ids.size()), QMessageBox::DestructiveRole);
    box->setDefaultButton(cancel);
    connect(remove, &QAbstractButton::clicked, this, [this, ids] { clearShownRecords(ids); });
    m_clearConfirmation = box;
    box->open();
}

void HistoryAndStatisticsTab::clearShownRecords(const QList<QUuid>& ids)
{
    if (ids.isEmpty())
        return;
    AppState& store = AppState::shared();
    const QList<DictationRecord>& history = store.history();
    // The whole history, unchanged since the question: cleared as a whole.
    if (m_period == HistoryPeriod::allTime && m_search->text().isEmpty() && history.size() == ids.size()
        && std::all_of(history.begin(), history.end(), [&](const DictationRecord& r) { return ids.contains(r.id); })) {
        store.clearHistory();
        return;
    }
    store.deleteRecords(ids);
}

void HistoryAndStatisticsTab::openDetail(const DictationRecord& record)
{
    if (m_detail)
        m_detail->close();
    m_detail = new HistoryDetailView(record, this);
    m_detail->setWindowModality(Qt::WindowModal);
    m_detail->open();
}

void HistoryAndStatisticsTab::chooseReformat(const DictationRecord& record)
{
    if (m_isReformatting)
        return;
    if (m_picker)
        m_picker->close();
    QPointer<HistoryAndStatisticsTab> self(this);
    auto onSelect = [self, record](const Preset& preset) {
        if (self)
            self->startReformat(record, preset);
    };
    m_picker = new StylePickerSheet(reformatPresets(), onSelect, this);
    m_picker->setWindowModality(Qt::WindowModal);
    m_picker->open();
}

void HistoryAndStatisticsTab::startReformat(const DictationRecord& record, const Preset& preset)
{
    setReformatting(true);
    QCoro::Task<bool> task = reformatHistoryRecord(record, preset, QStringLiteral("[HistoryReformat] Error: "));
    QCoro::connect(std::move(task), this, [this](bool) { setReformatting(false); });
}

void HistoryAndStatisticsTab::setReformatting(bool value)
{
    m_isReformatting = value;
    m_overlay->setVisible(value);
}

} // namespace parlen
