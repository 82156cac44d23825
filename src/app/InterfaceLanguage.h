#pragma once
// Qt's own texts (the context menus of text fields, file dialogs, standard
// buttons) and the formats of dates and numbers follow the interface
// language: Qt's translations for it are installed (Debian ships them in
// qt6-translations-l10n) and its locale becomes the default one. A language
// change applies at once.

#include <QObject>
#include <QString>

#include <memory>

class QTranslator;

namespace parlen {

class InterfaceLanguage : public QObject {
    Q_OBJECT
public:
    // Applies the current interface language and follows its changes.
    // `translationsFolder` empty: where Qt's translations are installed.
    explicit InterfaceLanguage(QString translationsFolder = {}, QObject* parent = nullptr);
    ~InterfaceLanguage() override;

    // Whether Qt's translation of the current language is installed.
    bool qtTranslationInstalled() const { return m_installed; }

private:
    void apply();

    QString m_folder;
    std::unique_ptr<QTranslator> m_qt;
    bool m_installed = false;
};

} // namespace parlen
