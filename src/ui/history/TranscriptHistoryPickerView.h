#pragma once
// The content of the history picker: a card of 700 × 500 with the list on the
// left (header with the count and a close button, the search field, the
// records, the key legend) and the preview of the selected record on the
// right (its text, details and actions).
//
// The keyboard drives it while the search field has the focus: Up and Down
// move the selection, Return inserts the selected record's text, Escape
// closes, Delete or Backspace deletes the selected record (with an empty
// query, or with Ctrl or Shift held) and Ctrl+Z brings it back. Tab goes
// on to the close and clear buttons, the preview's text and its actions. A
// click selects a row, a double click inserts its text. A record that holds
// only a kept recording has no text: Return, a double click and its preview's
// button transcribe its recording into it instead.
//
// The view asks for closing and inserting through its signals; the picker
// controller does both.

#include "core/history/DictationRecord.h"
#include "ui/history/HistoryPickerModel.h"

#include <QWidget>

class QLabel;
class QLineEdit;
class QListView;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace parlen {

class PickerListModel;
class HistoryPreviewPane;

class TranscriptHistoryPickerView : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize cardSize { 700, 500 };
    static constexpr int listWidth = 300;

    explicit TranscriptHistoryPickerView(QWidget* parent = nullptr);
    ~TranscriptHistoryPickerView() override;

    HistoryPickerModel& model() { return m_model; }
    QLineEdit* searchField() const { return m_search; }
    QListView* list() const { return m_list; }
    HistoryPreviewPane* preview() const { return m_preview; }

    // Puts the keyboard focus into the search field.
    void focusSearch();

    // "42 s", "1 min 0 s", "62 min 5 s": whole seconds, no hours.
    static QString formatDuration(double seconds);
    // How long ago `date` was, shortly ("now", "5 min ago", "3 h ago", "2 d ago").
    static QString relativeDate(const QDateTime& date, const QDateTime& now);

signals:
    void closeRequested();
    void insertRequested(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Handles the picker's keys; true when the key was taken.
    bool handleKey(int key, Qt::KeyboardModifiers modifiers);
    void modelChanged();
    void retranslate();
    void restyle();
    void scrollToSelection();

    HistoryPickerModel m_model;
    PickerListModel* m_listModel = nullptr;
    QLabel* m_headerIcon = nullptr;
    QLabel* m_title = nullptr;
    QLabel* m_count = nullptr;
    QToolButton* m_closeButton = nullptr;
    QWidget* m_searchBox = nullptr;
    QLabel* m_searchIcon = nullptr;
    QLineEdit* m_search = nullptr;
    QToolButton* m_clearSearch = nullptr;
    QWidget* m_listBox = nullptr;
    QListView* m_list = nullptr;
    QWidget* m_empty = nullptr;
    QLabel* m_emptyIcon = nullptr;
    QLabel* m_emptyText = nullptr;
    QWidget* m_undoBar = nullptr;
    QLabel* m_undoText = nullptr;
    QPushButton* m_undoButton = nullptr;
    QList<QLabel*> m_keyCaps;
    QList<QLabel*> m_keyCaptions;
    QList<QWidget*> m_separators;
    HistoryPreviewPane* m_preview = nullptr;
};

// The right pane: the selected record in full, its details and its actions.
class HistoryPreviewPane : public QWidget {
    Q_OBJECT
public:
    explicit HistoryPreviewPane(QWidget* parent = nullptr);

    void showRecord(const std::optional<DictationRecord>& record);
    const std::optional<DictationRecord>& record() const { return m_record; }

    // The texts of the detail rows shown, top to bottom (for tests).
    QStringList detailTexts() const;
    QPushButton* playButton() const { return m_play; }
    QPushButton* copyButton() const { return m_copy; }
    QPushButton* insertButton() const { return m_insert; }
    QPushButton* deleteButton() const { return m_delete; }
    // Shown in place of copy and insert for a record that holds only a kept recording.
    QPushButton* transcribeButton() const { return m_transcribe; }
    QPlainTextEdit* textView() const { return m_text; }

    void retranslate();
    void restyle();

signals:
    void insertRequested(const QString& text);
    void deleteRequested(const DictationRecord& record);

private:
    void rebuildDetails();
    void updatePlayButton();
    void updateActions();
    void togglePlayback();
    QWidget* detailRow(const QString& symbol, const QString& text);

    std::optional<DictationRecord> m_record;
    QWidget* m_placeholder = nullptr;
    QLabel* m_placeholderIcon = nullptr;
    QLabel* m_placeholderText = nullptr;
    QWidget* m_content = nullptr;
    QPlainTextEdit* m_text = nullptr;
    QWidget* m_details = nullptr;
    QVBoxLayout* m_detailsLayout = nullptr;
    QList<QWidget*> m_separators;
    QPushButton* m_play = nullptr;
    QPushButton* m_copy = nullptr;
    QPushButton* m_insert = nullptr;
    QPushButton* m_transcribe = nullptr;
    QPushButton* m_delete = nullptr;
};

} // namespace parlen
