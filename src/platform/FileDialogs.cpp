#include "platform/FileDialogs.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace parlen {

namespace {

QString nameFilter(const QStringList& extensions)
{
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns.append(QStringLiteral("*.") + extension);
    return patterns.join(QLatin1Char(' '));
}

// A chooser that deletes itself and reports once, whichever way it ends.
void run(QFileDialog* dialog, FileDialogs::Chosen chosen)
{
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            chosen(files.first());
        else
            chosen(std::nullopt);
    });
    dialog->open();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace

void QtFileDialogs::chooseSaveLocation(const SaveDialogRequest& request, Chosen chosen)
{
    auto* dialog = new QFileDialog(nullptr, request.title, request.startFolder, nameFilter(request.extensions));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    // The caller decides the final extension; the chooser must not add its own.
    dialog->setDefaultSuffix(QString());
    dialog->selectFile(request.proposedName);
    run(dialog, std::move(chosen));
}

void QtFileDialogs::chooseFileToOpen(const OpenDialogRequest& request, Chosen chosen)
{
    auto* dialog = new QFileDialog(nullptr, request.title, request.startFolder, nameFilter(request.extensions));
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
    run(dialog, std::move(chosen));
}

bool QtFileDialogs::confirm(const ConfirmationRequest& request)
{
    QMessageBox box(QMessageBox::Warning, QString(), request.message);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(request.informativeText);
    QPushButton* confirmButton = box.addButton(request.confirmButton, QMessageBox::AcceptRole);
    box.addButton(request.cancelButton, QMessageBox::RejectRole);
    box.setDefaultButton(confirmButton);
    // The question stands out above its explanation, which keeps a readable width.
    if (auto* text = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
        QFont font = text->font();
        font.setBold(true);
        text->setFont(font);
    }
    if (auto* informative = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setMinimumWidth(340);
    box.exec();
    return box.clickedButton() == confirmButton;
}

} // namespace parlen
