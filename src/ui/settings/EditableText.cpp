#include "ui/settings/EditableText.h"

#include <QFontDatabase>
#include <QKeyEvent>
#include <QMimeData>
#include <QPointer>
#include <QTextBlock>
#include <QTimer>

namespace parlen {

namespace {
enum class EditingAction { none, copy, paste, cut, selectAll, undo, redo };

// Ctrl with C, V, X, A or Z (Shift+Z: redo); Alt may be held as well.
EditingAction editingActionOf(const QKeyEvent* event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers();
    if (!(modifiers & Qt::ControlModifier) || (modifiers & Qt::MetaModifier))
        return EditingAction::none;
    switch (event->key()) {
    case Qt::Key_C:
        return EditingAction::copy;
    case Qt::Key_V:
        return EditingAction::paste;
    case Qt::Key_X:
        return EditingAction::cut;
    case Qt::Key_A:
        return EditingAction::selectAll;
    case Qt::Key_Z:
        return (modifiers & Qt::ShiftModifier) ? EditingAction::redo : EditingAction::undo;
    default:
        return EditingAction::none;
    }
}

template <typename Control>
bool runEditingAction(Control* control, EditingAction action)
{
    switch (action) {
    case EditingAction::none:
        return false;
    case EditingAction::copy:
        control->copy();
        return true;
    case EditingAction::paste:
        if (control->isReadOnly())
            return false;
        control->paste();
        return true;
    case EditingAction::cut:
        if (control->isReadOnly())
            return false;
        control->cut();
        return true;
    case EditingAction::selectAll:
        control->selectAll();
        return true;
    case EditingAction::undo:
        if (control->isReadOnly())
            return false;
        control->undo();
        return true;
    case EditingAction::redo:
        if (control->isReadOnly())
            return false;
        control->redo();
        return true;
    }
    return false;
}

// The control claims its editing keys before the window's shortcuts see them.
bool claimsShortcut(QEvent* event)
{
    if (event->type() != QEvent::ShortcutOverride)
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    if (editingActionOf(key) == EditingAction::none)
        return false;
    key->accept();
    return true;
}
} // namespace

// ---- EditableTextView ----

EditableTextView::EditableTextView(QWidget* parent) : QPlainTextEdit(parent)
{
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setUndoRedoEnabled(true);
    setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    document()->setDocumentMargin(4);
}

bool EditableTextView::handleEditingKey(QKeyEvent* event)
{
    return runEditingAction(this, editingActionOf(event));
}

bool EditableTextView::event(QEvent* event)
{
    if (claimsShortcut(event))
        return true;
    return QPlainTextEdit::event(event);
}

void EditableTextView::keyPressEvent(QKeyEvent* event)
{
    if (handleEditingKey(event)) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void EditableTextView::insertFromMimeData(const QMimeData* source)
{
    // Plain text only, whatever else the clipboard offers.
    if (source && source->hasText())
        insertPlainText(source->text());
}

// ---- TextEditor ----

TextEditor::TextEditor(QWidget* parent) : EditableTextView(parent)
{
    connect(this, &QPlainTextEdit::textChanged, this, [this] {
        if (m_settingText)
            return;
        // Reported once the edit's own handling is over, with the text as it is then.
        QTimer::singleShot(0, this, [this] { emit textEdited(toPlainText()); });
    });
}

void TextEditor::setText(const QString& text)
{
    if (toPlainText() == text)
        return;
    const QTextCursor old = textCursor();
    const int anchor = old.anchor();
    const int position = old.position();
    m_settingText = true;
    setPlainText(text);
    m_settingText = false;
    // The caret and the selection stay where they were, within the new text.
    const int length = int(text.size());
    QTextCursor cursor(document());
    cursor.setPosition(std::min(anchor, length));
    cursor.setPosition(std::min(position, length), QTextCursor::KeepAnchor);
    setTextCursor(cursor);
}

// ---- EditableTextField ----

EditableTextField::EditableTextField(const QString& placeholder, QWidget* parent) : QLineEdit(parent)
{
    setPlaceholderText(placeholder);
}

void EditableTextField::setBoundText(const QString& text)
{
    if (this->text() != text)
        setText(text);
}

bool EditableTextField::handleEditingKey(QKeyEvent* event)
{
    return runEditingAction(this, editingActionOf(event));
}

bool EditableTextField::event(QEvent* event)
{
    if (claimsShortcut(event))
        return true;
    return QLineEdit::event(event);
}

void EditableTextField::keyPressEvent(QKeyEvent* event)
{
    if (handleEditingKey(event)) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

} // namespace parlen
