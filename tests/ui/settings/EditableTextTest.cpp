// The plain-text editor and field of the settings' editors: their own editing
// keys, focus moves instead of tabs, and keeping in step with the owner's text.

#include "ui/settings/EditableText.h"

#include "support/Wait.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

using namespace parlen;

namespace {

// A window with a field before and after the editor, and a window shortcut
// on Ctrl+A that must not take the editor's key.
struct EditorWindow {
    QWidget window;
    QLineEdit* before = new QLineEdit(&window);
    TextEditor* editor = new TextEditor(&window);
    QLineEdit* after = new QLineEdit(&window);
    int windowShortcut = 0;

    EditorWindow()
    {
        auto* layout = new QVBoxLayout(&window);
        layout->addWidget(before);
        layout->addWidget(editor);
        layout->addWidget(after);
        auto* shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_A), &window);
        QObject::connect(shortcut, &QShortcut::activated, [this] { ++windowShortcut; });
        window.resize(400, 300);
        window.show();
        window.activateWindow();
        QApplication::setActiveWindow(&window);
        editor->setFocus();
        test::waitUntil([this] { return editor->hasFocus(); }, 2000);
    }
};

} // namespace

TEST(EditableTextTest, EditingKeysAreTheEditorsOwn)
{
    EditorWindow w;
    QTest::keyClicks(w.editor, QStringLiteral("hello"));
    QTest::keyClick(w.editor, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(w.windowShortcut, 0);
    EXPECT_EQ(w.editor->textCursor().selectedText(), QStringLiteral("hello"));
    QTest::keyClick(w.editor, Qt::Key_C, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("hello"));
    QTest::keyClick(w.editor, Qt::Key_X, Qt::ControlModifier);
    EXPECT_EQ(w.editor->toPlainText(), QString());
    QTest::keyClick(w.editor, Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(w.editor, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(w.editor->toPlainText(), QStringLiteral("hellohello"));

    // Undo takes back the last typing, redo brings it again.
    w.editor->setText(QString());
    QTest::keyClicks(w.editor, QStringLiteral("ab"));
    QTest::keyClick(w.editor, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.editor->toPlainText(), QString());
    QTest::keyClick(w.editor, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w.editor->toPlainText(), QStringLiteral("ab"));
}

TEST(EditableTextTest, ControlKeysWithoutCtrlGoToTheOrdinaryHandling)
{
    EditorWindow w;
    QTest::keyClicks(w.editor, QStringLiteral("ab"));
    QApplication::clipboard()->setText(QStringLiteral("untouched"));
    QTest::keyClick(w.editor, Qt::Key_C, Qt::AltModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("untouched"));
    EXPECT_FALSE(w.editor->toPlainText().isEmpty());
}

TEST(EditableTextTest, TabMovesTheFocusAndIsNeverTyped)
{
    EditorWindow w;
    QTest::keyClicks(w.editor, QStringLiteral("a"));
    QTest::keyClick(w.editor, Qt::Key_Tab);
    EXPECT_TRUE(w.after->hasFocus());
    w.editor->setFocus();
    QTest::keyClick(w.editor, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_TRUE(w.before->hasFocus());
    EXPECT_EQ(w.editor->toPlainText(), QStringLiteral("a"));
}

TEST(EditableTextTest, PastedTextIsPlain)
{
    EditorWindow w;
    auto* mime = new QMimeData;
    mime->setHtml(QStringLiteral("<b>bold</b> text"));
    mime->setText(QStringLiteral("bold text"));
    QApplication::clipboard()->setMimeData(mime);
    QTest::keyClick(w.editor, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(w.editor->toPlainText(), QStringLiteral("bold text"));
    const QTextCharFormat format = w.editor->document()->firstBlock().begin().fragment().charFormat();
    EXPECT_EQ(format.fontWeight(), QFont::Normal);
}

TEST(EditableTextTest, EditsReachTheOwnerAfterTheirOwnHandling)
{
    EditorWindow w;
    QSignalSpy edits(w.editor, &TextEditor::textEdited);
    QTest::keyClicks(w.editor, QStringLiteral("ab"));
    EXPECT_EQ(edits.count(), 0); // not during the keystrokes
    ASSERT_TRUE(test::waitUntil([&] { return edits.count() == 2; }));
    // Each report carries the text as it is when it is delivered.
    EXPECT_EQ(edits.at(0).at(0).toString(), QStringLiteral("ab"));
    EXPECT_EQ(edits.at(1).at(0).toString(), QStringLiteral("ab"));
}

TEST(EditableTextTest, TheOwnersTextReplacesTheShownTextAndKeepsTheCaret)
{
    EditorWindow w;
    QSignalSpy edits(w.editor, &TextEditor::textEdited);
    w.editor->setText(QStringLiteral("first line\nsecond"));
    QTextCursor cursor = w.editor->textCursor();
    cursor.setPosition(3);
    cursor.setPosition(8, QTextCursor::KeepAnchor);
    w.editor->setTextCursor(cursor);

    w.editor->setText(QStringLiteral("first line\nsecond")); // the same: nothing moves
    EXPECT_EQ(w.editor->textCursor().anchor(), 3);
    EXPECT_EQ(w.editor->textCursor().position(), 8);

    w.editor->setText(QStringLiteral("FIRST LINE\nsecond!"));
    EXPECT_EQ(w.editor->textCursor().anchor(), 3);
    EXPECT_EQ(w.editor->textCursor().position(), 8);

    w.editor->setText(QStringLiteral("abcd")); // shorter than the selection reaches
    EXPECT_EQ(w.editor->textCursor().anchor(), 3);
    EXPECT_EQ(w.editor->textCursor().position(), 4);
    QCoreApplication::processEvents();
    EXPECT_EQ(edits.count(), 0); // the owner's own values are not reported back
}

TEST(EditableTextTest, TheFieldReportsEveryKeystrokeAtOnce)
{
    QWidget window;
    auto* field = new EditableTextField(QStringLiteral("Trigger phrase"), &window);
    window.show();
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Trigger phrase"));
    QSignalSpy edits(field, &QLineEdit::textEdited);
    QTest::keyClicks(field, QStringLiteral("xy"));
    ASSERT_EQ(edits.count(), 2);
    EXPECT_EQ(edits.at(1).at(0).toString(), QStringLiteral("xy"));
    field->setBoundText(QStringLiteral("xy"));
    field->setBoundText(QStringLiteral("other"));
    EXPECT_EQ(field->text(), QStringLiteral("other"));
    EXPECT_EQ(edits.count(), 2);
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(field->selectedText(), QStringLiteral("other"));
}
