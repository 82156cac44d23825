#pragma once
// The history page of the settings window: the period filter (today, this
// week, this month, all time), the search, six statistic cards of the chosen
// period, the number of listed records and the records themselves. From the
// list the user opens a record's detail, copies its result, deletes it
// (with the saved recording) or re-formats it with a preset; the trash
// button deletes all listed records after a confirmation.
//
// The page keeps only view state; every change goes through the store, which
// saves the history and queues the change for sync.

#include "ui/history/HistoryFormatting.h"

#include "core/history/DictationStatistics.h"

#include <QPointer>
#include <QWidget>

class QAbstractButton;
class QGridLayout;
class QLabel;
class QLineEdit;
class QMessageBox;
class QStackedWidget;

namespace parlen {

class HistoryDetailView;
class HistoryListView;
class ReformatOverlay;
class SegmentedControl;
class StatCard;
class StylePickerSheet;

class HistoryAndStatisticsTab : public QWidget {
    Q_OBJECT
public:
    explicit HistoryAndStatisticsTab(QWidget* parent = nullptr);

    HistoryPeriod selectedPeriod() const { return m_period; }
    void setSelectedPeriod(HistoryPeriod period);
    QString searchText() const;
    void setSearchText(const QString& text);

    // The records the page lists now: the period's records that match the search.
    QList<DictationRecord> filteredRecords() const;
    // The statistics of the chosen period over the whole history (the search has no effect on them).
    DictationStatistics currentStatistics() const;
    // Whether the record texts are folded for searching (ahead of the first
    // keystroke, on a worker thread while the page opens).
    bool isSearchPrepared() const;

    // Asks whether to delete the listed records (the trash button).
    void askToClear();
    // Deletes the records that were listed when the confirmation was asked for.
    void clearShownRecords(const QList<QUuid>& ids);
    // Opens the preset chooser for `record`, and re-formats it with the chosen preset.
    void chooseReformat(const DictationRecord& record);
    void startReformat(const DictationRecord& record, const Preset& preset);
    bool isReformatting() const { return m_isReformatting; }

    // Parts for tests and the screenshots.
    HistoryListView* list() const { return m_list; }
    QLineEdit* searchField() const { return m_search; }
    SegmentedControl* periodPicker() const { return m_periods; }
    QAbstractButton* clearButton() const { return m_clear; }
    QList<StatCard*> statCards() const { return m_cards; }
    QLabel* countLabel() const { return m_count; }
    QWidget* emptyState() const;
    QMessageBox* clearConfirmation() const;
    HistoryDetailView* detail() const;
    StylePickerSheet* stylePicker() const;

private:
    void buildStatistics();
    void refresh();
    void refreshStatistics();
    void prepareSearch();
    void openDetail(const DictationRecord& record);
    void setReformatting(bool value);

    HistoryPeriod m_period = HistoryPeriod::allTime;
    mutable HistorySearch m_searchIndex;
    QWidget* m_headerControls = nullptr;
    SegmentedControl* m_periods = nullptr;
    QLineEdit* m_search = nullptr;
    QAbstractButton* m_searchClear = nullptr;
    QAbstractButton* m_clear = nullptr;
    QWidget* m_statistics = nullptr;
    QList<StatCard*> m_cards;
    QWidget* m_countLine = nullptr;
    QLabel* m_count = nullptr;
    QStackedWidget* m_listStack = nullptr;
    QWidget* m_noHistory = nullptr;
    QWidget* m_noResults = nullptr;
    HistoryListView* m_list = nullptr;
    ReformatOverlay* m_overlay = nullptr;
    QPointer<QMessageBox> m_clearConfirmation;
    QPointer<HistoryDetailView> m_detail;
    QPointer<StylePickerSheet> m_picker;
    bool m_isReformatting = false;
    bool m_preparingSearch = false;
};

} // namespace parlen
