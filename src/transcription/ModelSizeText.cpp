#include "transcription/ModelSizeText.h"

#include "core/localization/LocalizationManager.h"
#include "transcription/GgmlLocalWhisperService.h"

#include <cmath>

namespace parlen {

QString fileSizeText(qint64 bytes, const QLocale& locale)
{
    // Decimal units, as file managers and download pages show them.
    if (bytes >= 1000LL * 1000 * 1000)
        return locale.toString(double(bytes) / 1e9, 'f', 2) + QStringLiteral(" GB");
    return locale.toString(std::llround(double(bytes) / 1e6)) + QStringLiteral(" MB");
}

QString whisperModelSizeText(WhisperModelSize size)
{
    // The figure the download checks the file against.
    return fileSizeText(GgmlLocalWhisperService::modelFile(size).bytes,
                        QLocale(appLanguageCode(LocalizationManager::shared().currentLanguage())));
}

QString downloadPercentText(double progress)
{
    return QStringLiteral("%1%").arg(static_cast<long long>(std::trunc(progress * 100)));
}

} // namespace parlen
