#include "platform/FileDialogs.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>

#include <algorithm>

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

namespace {

// A window of its own with the task, what it works on and a bar; nothing in
// it stops the task, and the rest of the interface stays usable meanwhile.
class QtProgressWindow : public ProgressWindow {
public:
    explicit QtProgressWindow(const ProgressRequest& request)
        : m_dialog(new QProgressDialog)
    {
        m_dialog->setAttribute(Qt::WA_DeleteOnClose);
        m_dialog->setWindowTitle(request.title);
        m_dialog->setLabelText(request.detail.isEmpty() ? request.title : request.title + QLatin1Char('\n') + request.detail);
        m_dialog->setCancelButton(nullptr);
        m_dialog->setWindowModality(Qt::NonModal);
        m_dialog->setAutoClose(false);
        m_dialog->setAutoReset(false);
        m_dialog->setRange(0, steps);
        m_dialog->setMinimumWidth(360);
        // A quick task never shows it.
        m_dialog->setMinimumDuration(500);
        m_dialog->setValue(0);
    }
    ~QtProgressWindow() override
    {
        if (m_dialog)
            m_dialog->close();
    }
    void setProgress(double fraction) override
    {
        if (m_dialog)
            m_dialog->setValue(int(std::clamp(fraction, 0.0, 1.0) * steps));
    }
    QProgressDialog* dialog() const { return m_dialog; }

private:
    static constexpr int steps = 1000;
    QPointer<QProgressDialog> m_dialog;
};

} // namespace

std::unique_ptr<ProgressWindow> QtFileDialogs::showProgress(const ProgressRequest& request)
{
    return std::make_unique<QtProgressWindow>(request);
}

} // namespace parlen
