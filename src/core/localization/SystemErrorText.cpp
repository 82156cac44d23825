#include "core/localization/SystemErrorText.h"

#include "core/localization/LocalizationManager.h"

#include <QFileInfo>

#include <cerrno>

namespace parlen {

QString jsonErrorText(const QJsonParseError& error, QByteArrayView data)
{
    const QByteArrayView text = data.trimmed();
    if (text.isEmpty())
        return L(LocalizedString::jsonReasonEmpty);
    switch (error.error) {
    case QJsonParseError::IllegalUTF8String:
        return L(LocalizedString::jsonReasonEncoding);
    case QJsonParseError::DeepNesting:
    case QJsonParseError::DocumentTooLarge:
        return L(LocalizedString::jsonReasonTooLarge);
    default:
        break;
    }
    // The parser stops where the text cannot go on as JSON; its kinds of
    // error say little more. Stopped at the very end, the text was cut short.
    const qsizetype end = (text.data() - data.data()) + text.size();
    if (error.offset >= end)
        return L(LocalizedString::jsonReasonCutShort);
    return L(LocalizedString::jsonReasonUnexpected);
}

QString programStartErrorText(const QString& program)
{
    const QFileInfo file(program);
    if (!file.exists())
        return L(LocalizedString::programReasonMissing);
    if (!file.isFile() || !file.isExecutable())
        return L(LocalizedString::programReasonNotPermitted);
    return L(LocalizedString::programReasonRefused);
}

QString fileErrorText(int systemError)
{
    switch (systemError) {
    case EACCES:
    case EPERM:
        return L(LocalizedString::fileReasonDenied);
    case ENOSPC:
    case EFBIG:
        return L(LocalizedString::fileReasonDiskFull);
    case EDQUOT:
        return L(LocalizedString::fileReasonQuota);
    case EIO:
        return L(LocalizedString::fileReasonInputOutput);
    case EROFS:
        return L(LocalizedString::fileReasonReadOnly);
    case ENOENT:
    case ENOTDIR:
    case ELOOP:
        return L(LocalizedString::fileReasonNotFound);
    case EBUSY:
        // A file that another program kept writing while it was read.
        return L(LocalizedString::fileReasonBeingChanged);
    default:
        break;
    }
    return L(LocalizedString::fileReasonOther);
}

QString modelSaveFailedText(int systemError)
{
    return L(LocalizedString::modelSaveFailed).arg(fileErrorText(systemError));
}

QString asSentence(const QString& reason)
{
    if (reason.isEmpty())
        return reason;
    QString sentence = reason.left(1).toUpper() + reason.mid(1);
    if (!sentence.endsWith(u'.'))
        sentence += u'.';
    return sentence;
}

} // namespace parlen
