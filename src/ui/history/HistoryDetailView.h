#pragma once
// One stored dictation in full, over the history page: when and how it was
// made, its figures, its saved recording, the original transcription and the
// result (each copied by a click), and re-formatting with another preset; for
// a record that holds only a kept recording, its note and the transcription
// of the recording instead. It shows the copy of the record it was opened
// with; a successful re-format or transcription closes it. Closing it does
// not stop a recording that plays.

#include "core/history/DictationRecord.h"
#include "core/library/Preset.h"

#include <QDialog>
#include <QPointer>

class QAbstractButton;

namespace parlen {

class ReformatOverlay;
class StylePickerSheet;

class HistoryDetailView : public QDialog {
    Q_OBJECT
public:
    explicit HistoryDetailView(DictationRecord record, QWidget* parent = nullptr);

    const DictationRecord& record() const { return m_record; }
    bool isReformatting() const { return m_isReformatting; }
    // None for a record that holds only a kept recording (it has no text to re-format).
    QAbstractButton* changeStyleButton() const { return m_changeStyle; }
    // The button that transcribes the kept recording of such a record, while
    // the recording is still there.
    QAbstractButton* transcribeButton() const { return m_transcribe; }
    bool isTranscribing() const;
    // The preset chooser while it is open.
    StylePickerSheet* stylePicker() const;

    // Re-formats the record with `preset` (what the chooser calls).
    void startReformat(const Preset& preset);

private:
    void showStylePicker();
    void setReformatting(bool value);
    // The transcribe button follows the transcription of the record; once its
    // text is in the record, the detail closes.
    void followTranscription();

    DictationRecord m_record;
    QAbstractButton* m_changeStyle = nullptr;
    QAbstractButton* m_transcribe = nullptr;
    bool m_sawTranscription = false;
    ReformatOverlay* m_overlay = nullptr;
    QPointer<StylePickerSheet> m_picker;
    bool m_isReformatting = false;
};

} // namespace parlen
