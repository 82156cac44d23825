// The reasons told for what Qt's JSON parser, a program start and the file
// system report in their own English, in every interface language.
#include "core/localization/SystemErrorText.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cerrno>

using namespace parlen;

namespace {

class SystemErrorTextTest : public ::testing::Test {
protected:
    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    LocalizationManager localization;
    ScopedInstall<LocalizationManager> installLocalization { localization };
};

} // namespace

TEST_F(SystemErrorTextTest, AReplyThatIsNoJsonIsToldWhy)
{
    struct Case {
        const char* data;
        LocalizedString reason;
    };
    const Case cases[] = {
        { "", LocalizedString::jsonReasonEmpty },
        { "  \n", LocalizedString::jsonReasonEmpty },
        { "<!DOCTYPE html><html>", LocalizedString::jsonReasonUnexpected },
        { "{\"text\": 12x}", LocalizedString::jsonReasonUnexpected },
        { "{\"text\": \"ahoj\"} trailing", LocalizedString::jsonReasonUnexpected },
        { "{\"text\": \"Dobrý den", LocalizedString::jsonReasonCutShort },
        { "{\"text\": \"ahoj\"", LocalizedString::jsonReasonCutShort },
        { "[1, 2,", LocalizedString::jsonReasonCutShort },
        { "{\"text\": \"\xff\xfe\"}", LocalizedString::jsonReasonEncoding },
    };
    QByteArray nested(2000, '[');
    for (AppLanguage language : allAppLanguages) {
        localization.setCurrentLanguage(language);
        for (const Case& c : cases) {
            const QByteArray data(c.data);
            QJsonParseError error;
            QJsonDocument::fromJson(data, &error);
            ASSERT_NE(error.error, QJsonParseError::NoError) << c.data;
            EXPECT_EQ(jsonErrorText(error, data), L(c.reason)) << c.data << " (" << error.errorString().toStdString() << ")";
        }
        QJsonParseError error;
        QJsonDocument::fromJson(nested, &error);
        EXPECT_EQ(jsonErrorText(error, nested), L(LocalizedString::jsonReasonTooLarge));
    }
}

TEST_F(SystemErrorTextTest, FileErrorsAreToldByTheirKind)
{
    struct Case {
        int systemError;
        LocalizedString reason;
    };
    const Case cases[] = {
        { EACCES, LocalizedString::fileReasonDenied },    { EPERM, LocalizedString::fileReasonDenied },
        { ENOSPC, LocalizedString::fileReasonDiskFull },  { EDQUOT, LocalizedString::fileReasonQuota },
        { EROFS, LocalizedString::fileReasonReadOnly },   { ENOENT, LocalizedString::fileReasonNotFound },
        { ENOTDIR, LocalizedString::fileReasonNotFound }, { EIO, LocalizedString::fileReasonInputOutput },
        { 0, LocalizedString::fileReasonOther },
    };
    for (AppLanguage language : allAppLanguages) {
        localization.setCurrentLanguage(language);
        for (const Case& c : cases)
            EXPECT_EQ(fileErrorText(c.systemError), L(c.reason)) << c.systemError;
    }
}

TEST_F(SystemErrorTextTest, AProgramThatCannotStartIsToldWhatIsWrongWithIt)
{
    QTemporaryDir folder;
    const QString notRunnable = folder.filePath(QStringLiteral("runner"));
    QFile file(notRunnable);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("#!/bin/sh\n");
    file.close();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(programStartErrorText(folder.filePath(QStringLiteral("missing"))), L(LocalizedString::programReasonMissing));
    EXPECT_EQ(programStartErrorText(notRunnable), L(LocalizedString::programReasonNotPermitted));
    EXPECT_EQ(programStartErrorText(folder.path()), L(LocalizedString::programReasonNotPermitted)) << "a folder";
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    EXPECT_EQ(programStartErrorText(notRunnable), L(LocalizedString::programReasonRefused));
}

TEST_F(SystemErrorTextTest, AReasonStandsAsASentenceOfItsOwn)
{
    EXPECT_EQ(asSentence(QStringLiteral("přístup byl odepřen")), QStringLiteral("Přístup byl odepřen."));
    EXPECT_EQ(asSentence(QStringLiteral("the disk is full.")), QStringLiteral("The disk is full."));
    EXPECT_EQ(asSentence(QString()), QString());
}
