#pragma once
// Text controls for the editors of the settings (preset prompts, expansion
// texts). Both hold plain text only and handle the editing keys themselves,
// so that no shortcut of the window takes them away: Ctrl+C, Ctrl+V, Ctrl+X,
// Ctrl+A, Ctrl+Z (undo) and Ctrl+Shift+Z (redo), also with Alt held; a key
// the control cannot act on goes on to the ordinary handling.
//
// - EditableTextView: a multi-line editor in the monospaced system font that
//   wraps at its width and scrolls only vertically. Tab and Shift+Tab move
//   the focus to the next and the previous control; a tab is never typed.
// - TextEditor: an EditableTextView that keeps in step with a text its owner
//   holds: setText() shows the owner's value (keeping the caret and the
//   selection, moved inside the new text when it is shorter; nothing happens
//   when the value is the one shown) and textEdited() reports the user's
//   edits one turn of the event loop after each one, with the text as it is
//   then. A text set from outside is never reported back.
// - EditableTextField: the single-line companion with a placeholder;
//   textEdited() reports each keystroke at once.

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

namespace parlen {

class EditableTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit EditableTextView(QWidget* parent = nullptr);

    // Runs the editing action of `event` (see above); true when it was one.
    bool handleEditingKey(QKeyEvent* event);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
};

class TextEditor : public EditableTextView {
    Q_OBJECT
public:
    explicit TextEditor(QWidget* parent = nullptr);

    QString text() const { return toPlainText(); }
    void setText(const QString& text);

signals:
    void textEdited(const QString& text);

private:
    bool m_settingText = false;
};

class EditableTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit EditableTextField(const QString& placeholder = {}, QWidget* parent = nullptr);

    // Shows `text` unless the field already holds it.
    void setBoundText(const QString& text);

    bool handleEditingKey(QKeyEvent* event);

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
};

} // namespace parlen
