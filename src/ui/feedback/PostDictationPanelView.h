#pragma once
// What the post-dictation panel shows: a small bar with the copy, reformat
// and delete buttons (or a busy row while a rewrite runs) and, below it when
// opened, the list of presets to rewrite with.
//
// `PostDictationViewModel` holds the state the panel changes while it is
// shown; the view redraws on every change. The view changes the model in one
// place only: the reformat button opens and closes the picker (when
// reformatting is possible at all).
//
// Highlight rule: no button is highlighted while the picker is open;
// otherwise index 0 is copy, 1 reformat and 2 delete (1 when there are no
// presets and delete is the second button). A disabled button is never
// highlighted. With the picker open the index is a row of the list. Any index
// that matches nothing (the panel uses −1) highlights nothing.
//
// Dictated text never appears here; preset names are shown as plain text.

#include "core/library/Preset.h"

#include <QAbstractButton>
#include <QList>
#include <QObject>
#include <QWidget>

#include <functional>

class QScrollArea;
class QVBoxLayout;

namespace parlen {

class PostDictationViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showPresetPicker READ showPresetPicker WRITE setShowPresetPicker NOTIFY showPresetPickerChanged)
    Q_PROPERTY(bool isReformatting READ isReformatting WRITE setIsReformatting NOTIFY isReformattingChanged)
    Q_PROPERTY(qint64 selectedIndex READ selectedIndex WRITE setSelectedIndex NOTIFY selectedIndexChanged)
public:
    using QObject::QObject;

    bool showPresetPicker() const { return m_showPresetPicker; }
    void setShowPresetPicker(bool value);
    bool isReformatting() const { return m_isReformatting; }
    void setIsReformatting(bool value);
    qint64 selectedIndex() const { return m_selectedIndex; }
    void setSelectedIndex(qint64 value);

signals:
    void showPresetPickerChanged(bool value);
    void isReformattingChanged(bool value);
    void selectedIndexChanged(qint64 value);

private:
    bool m_showPresetPicker = false;
    bool m_isReformatting = false;
    qint64 m_selectedIndex = 0;
};

// A flat button of the bar: a symbol and a title on a rounded highlight.
// `isDisabled` changes only the look; the button still takes clicks.
class PanelButton : public QAbstractButton {
    Q_OBJECT
public:
    PanelButton(const QString& icon, const QString& title, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    void setDisabledLook(bool disabled);
    bool isDisabledLook() const { return m_disabled; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    bool m_selected = false;
    bool m_disabled = false;
};

// One preset in the picker: its number (1 to 9 only), symbol and name.
class PresetPickerRow : public QAbstractButton {
    Q_OBJECT
public:
    PresetPickerRow(const Preset& preset, std::optional<int> number, QWidget* parent = nullptr);

    void setSelected(bool selected);
    bool isSelected() const { return m_selected; }
    bool showsNumber() const { return m_number.has_value(); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_icon;
    std::optional<int> m_number;
    bool m_selected = false;
};

struct PostDictationViewContent {
    QString copyTitle;
    QString reformatTitle;
    QString deleteTitle;
    QString reformattingTitle;
    QList<Preset> availablePresets;
    QList<int> presetGlobalNumbers;
    bool isReformatEnabled = false;
    // A line under the buttons telling the spoken commands; none when empty.
    QString voiceHint;
    std::function<void()> onCopy;
    std::function<void(const Preset&)> onReformat;
    std::function<void()> onDelete;
};

class PostDictationPanelView : public QWidget {
    Q_OBJECT
public:
    static constexpr int pickerMaxHeight = 250;

    PostDictationPanelView(PostDictationViewModel* viewModel, PostDictationViewContent content, QWidget* parent = nullptr);

    PanelButton* copyButton() const { return m_copy; }
    PanelButton* reformatButton() const { return m_reformat; } // nullptr without presets
    PanelButton* deleteButton() const { return m_delete; }
    QWidget* progressRow() const { return m_progressRow; }
    QWidget* buttonRow() const { return m_buttonRow; }
    QScrollArea* picker() const { return m_pickerArea; }
    QList<PresetPickerRow*> pickerRows() const { return m_rows; }
    QWidget* voiceHintLabel() const { return m_voiceHint; }

private:
    void refresh();

    PostDictationViewModel* m_model;
    PostDictationViewContent m_content;
    QWidget* m_buttonRow = nullptr;
    QWidget* m_progressRow = nullptr;
    PanelButton* m_copy = nullptr;
    PanelButton* m_reformat = nullptr;
    PanelButton* m_delete = nullptr;
    QWidget* m_pickerSection = nullptr;
    QScrollArea* m_pickerArea = nullptr;
    QList<PresetPickerRow*> m_rows;
    QWidget* m_voiceHint = nullptr;
};

} // namespace parlen
