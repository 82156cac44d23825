#include "app/InterfaceLanguage.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace parlen {

InterfaceLanguage::InterfaceLanguage(QString translationsFolder, QObject* parent)
    : QObject(parent),
      m_folder(translationsFolder.isEmpty() ? QLibraryInfo::path(QLibraryInfo::TranslationsPath) : std::move(translationsFolder))
{
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this, &InterfaceLanguage::apply);
    apply();
}

InterfaceLanguage::~InterfaceLanguage()
{
    if (m_qt)
        QCoreApplication::removeTranslator(m_qt.get());
}

void InterfaceLanguage::apply()
{
    const QString code = appLanguageCode(LocalizationManager::shared().currentLanguage());
    const QLocale locale(code);
    QLocale::setDefault(locale);
    if (m_qt) {
        QCoreApplication::removeTranslator(m_qt.get());
        m_qt.reset();
    }
    auto translator = std::make_unique<QTranslator>();
    m_installed = translator->load(locale, QStringLiteral("qtbase"), QStringLiteral("_"), m_folder)
        && QCoreApplication::installTranslator(translator.get());
    if (m_installed)
        m_qt = std::move(translator);
    else
        log(QStringLiteral("[Localization] Qt's own texts stay untranslated: no qtbase_%1.qm in %2").arg(code, m_folder));
}

} // namespace parlen
