// The real question before an import: a warning with the confirming button
// as the default, answered true only by that button. With
// PARLEN_SCREENSHOT_DIR set, it is saved in Czech and English, light and dark.
#include "platform/FileDialogs.h"

#include "core/localization/LocalizationManager.h"
#include "platform/AppShell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

using namespace parlen;

namespace {

// Answers the next modal question with the button whose text is `button`,
// after saving a picture of it under `shot` (when screenshots are asked for).
void answerNextQuestion(const QString& button, const QString& shot, bool* defaultWasConfirm)
{
    QTimer::singleShot(0, [=] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->icon(), QMessageBox::Warning);
        *defaultWasConfirm = box->defaultButton() && box->defaultButton() == box->buttons().value(0);
        const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
        if (!folder.isEmpty() && !shot.isEmpty()) {
            box->adjustSize();
            box->grab().save(QDir(folder).filePath(shot));
        }
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == button) {
                b->click();
                return;
            }
        }
        ADD_FAILURE() << "no button " << button.toStdString();
        box->reject();
    });
}

} // namespace

TEST(FileDialogs, TheImportQuestionIsAnsweredOnlyByItsConfirmingButton)
{
    LocalizationManager& texts = LocalizationManager::shared();
    const AppLanguage before = texts.currentLanguage();
    for (const AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
        for (const bool dark : { false, true }) {
            AppShell::shared().setAppearance(dark ? AppShell::Appearance::dark : AppShell::Appearance::light);
            texts.setCurrentLanguage(language);
            ConfirmationRequest question;
            question.message = L(LocalizedString::importConfirmTitle);
            question.informativeText = L(LocalizedString::importConfirmMessage);
            question.confirmButton = L(LocalizedString::backupImport);
            question.cancelButton = L(LocalizedString::cancel);
            QtFileDialogs dialogs;
            bool defaultIsConfirm = false;
            const QString shot = QStringLiteral("import-question-%1-%2.png")
                                     .arg(appLanguageCode(language), dark ? QStringLiteral("dark") : QStringLiteral("light"));
            answerNextQuestion(question.cancelButton, shot, &defaultIsConfirm);
            EXPECT_FALSE(dialogs.confirm(question));
            EXPECT_TRUE(defaultIsConfirm);
            answerNextQuestion(question.confirmButton, QString(), &defaultIsConfirm);
            EXPECT_TRUE(dialogs.confirm(question));
        }
    }
    texts.setCurrentLanguage(before);
    AppShell::shared().setAppearance(AppShell::Appearance::system);
}
