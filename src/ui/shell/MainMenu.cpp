#include "ui/shell/MainMenu.h"

#include "core/localization/LocalizationManager.h"
#include "platform/SettingsStore.h"
#include "platform/audio/AudioInput.h"
#include "ui/shell/MenuItems.h"

#include <QAction>
#include <QApplication>
#include <QMetaObject>
#include <QWidget>

namespace parlen {

namespace {

QAction* addItem(QMenu* menu, const QString& text, const std::function<void()>& command, const QKeySequence& keys = {})
{
    QAction* item = menu->addAction(text);
    if (!keys.isEmpty())
        item->setShortcut(keys);
    if (command)
        QObject::connect(item, &QAction::triggered, item, [command] { command(); });
    return item;
}

// Sends an editing command ("undo", "cut" …) to the focused text field.
std::function<void()> editCommand(const char* slot)
{
    return [slot] {
        if (QWidget* focus = QApplication::focusWidget())
            QMetaObject::invokeMethod(focus, slot);
    };
}

std::function<void()> windowCommand(void (*apply)(QWidget*))
{
    return [apply] {
        if (QWidget* window = QApplication::activeWindow())
            apply(window);
    };
}

std::unique_ptr<QMenu> newMenu(const QString& title)
{
    auto menu = std::make_unique<QMenu>(title);
    menu->setSeparatorsCollapsible(false);
    return menu;
}

} // namespace

std::vector<std::unique_ptr<QMenu>> buildMainMenu(const MainMenuCommands& c)
{
    std::vector<std::unique_ptr<QMenu>> menus;

    auto application = newMenu(QStringLiteral("Parlen"));
    addItem(application.get(), L(LocalizedString::menuAbout), c.showAbout);
    application->addSeparator();
    addItem(application.get(), L(LocalizedString::settings) + QStringLiteral("…"), c.showSettings,
            QKeySequence(Qt::CTRL | Qt::Key_Comma));
    if (c.updatesConfigured)
        addItem(application.get(), L(LocalizedString::menuCheckUpdates), c.checkForUpdates);
    else
        addItem(application.get(), L(LocalizedString::updatesThroughPackageManager), {})->setEnabled(false);
    application->addSeparator();
    // Hiding needs a way back (the tray icon); without one there is no item.
    if (c.hideApplication) {
        addItem(application.get(), L(LocalizedString::menuHideApp), c.hideApplication, QKeySequence(Qt::CTRL | Qt::Key_H));
        application->addSeparator();
    }
    addItem(application.get(), L(LocalizedString::quitApp), c.quit, QKeySequence(Qt::CTRL | Qt::Key_Q));
    menus.push_back(std::move(application));

    auto file = newMenu(L(LocalizedString::menuFile));
    showShortcut(addItem(file.get(), L(LocalizedString::menuTranscriptHistory), c.showTranscriptHistory),
                 ShortcutAction::showHistory);
    file->addSeparator();
    addItem(file.get(), L(LocalizedString::menuExportSettings), c.exportSettings);
    addItem(file.get(), L(LocalizedString::menuImportSettings), c.importSettings);
    file->addSeparator();
    addItem(file.get(), L(LocalizedString::menuCloseWindow), windowCommand([](QWidget* w) { w->close(); }),
            QKeySequence(Qt::CTRL | Qt::Key_W));
    menus.push_back(std::move(file));

    auto dictation = newMenu(L(LocalizedString::dictationMenu));
    QMenu* dictationMenu = dictation.get();
    QObject::connect(dictationMenu, &QMenu::aboutToShow, dictationMenu, [dictationMenu] { fillDictationMenu(dictationMenu); });
    menus.push_back(std::move(dictation));

    auto edit = newMenu(L(LocalizedString::menuEdit));
    addItem(edit.get(), L(LocalizedString::menuUndo), editCommand("undo"), QKeySequence(Qt::CTRL | Qt::Key_Z));
    addItem(edit.get(), L(LocalizedString::menuRedo), editCommand("redo"), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    edit->addSeparator();
    addItem(edit.get(), L(LocalizedString::menuCut), editCommand("cut"), QKeySequence(Qt::CTRL | Qt::Key_X));
    addItem(edit.get(), L(LocalizedString::menuCopy), editCommand("copy"), QKeySequence(Qt::CTRL | Qt::Key_C));
    addItem(edit.get(), L(LocalizedString::menuPaste), editCommand("paste"), QKeySequence(Qt::CTRL | Qt::Key_V));
    addItem(edit.get(), L(LocalizedString::menuSelectAll), editCommand("selectAll"), QKeySequence(Qt::CTRL | Qt::Key_A));
    // Text fields handle these keys themselves; the items are for the mouse.
    for (QAction* item : edit->actions())
        item->setShortcutContext(Qt::WidgetShortcut);
    menus.push_back(std::move(edit));

    auto window = newMenu(L(LocalizedString::menuWindow));
    addItem(window.get(), L(LocalizedString::menuMinimize), windowCommand([](QWidget* w) { w->showMinimized(); }),
            QKeySequence(Qt::CTRL | Qt::Key_M));
    addItem(window.get(), L(LocalizedString::menuZoom), windowCommand([](QWidget* w) {
                w->isMaximized() ? w->showNormal() : w->showMaximized();
            }));
    menus.push_back(std::move(window));

    auto help = newMenu(L(LocalizedString::menuHelpTitle));
    addItem(help.get(), L(LocalizedString::menuSetupWizard), c.showOnboarding);
    help->addSeparator();
    addItem(help.get(), L(LocalizedString::menuKeyboardShortcuts), c.showKeyboardShortcuts);
    help->addSeparator();
    addItem(help.get(), L(LocalizedString::menuDeveloperMessages), c.showDeveloperMessages);
    if (c.openWebsite) {
        help->addSeparator();
        addItem(help.get(), L(LocalizedString::menuVisitWebsite), c.openWebsite);
    }
    menus.push_back(std::move(help));
    return menus;
}

void fillDictationMenu(QMenu* menu)
{
    clearMenu(menu);

    QMenu* styles = menu->addMenu(L(LocalizedString::stylesSubmenu));
    addStyleItems(styles, L(LocalizedString::manageStyles));
    menu->addSeparator();

    QMenu* microphones = menu->addMenu(L(LocalizedString::microphoneSubmenu));
    const QList<AudioInputDevice> devices = AudioInput::shared().devices();
    const std::optional<QString> chosen = SettingsStore::shared().string(QString::fromLatin1(selectedAudioInputDeviceKey));
    for (const AudioInputDevice& device : devices) {
        QAction* item = microphones->addAction(menuText(device.name));
        item->setCheckable(true);
        item->setChecked(chosen && *chosen == device.id);
        const QString id = device.id;
        QObject::connect(item, &QAction::triggered, item, [id] {
            SettingsStore::shared().setValue(QString::fromLatin1(selectedAudioInputDeviceKey), id);
        });
    }
    if (devices.isEmpty())
        microphones->addAction(L(LocalizedString::noMicrophone))->setEnabled(false);

    if (offersOfflineMode()) {
        menu->addSeparator();
        addOfflineItem(menu, L(LocalizedString::workOffline));
    }
    menu->addSeparator();
    addVoiceActivationItem(menu);
}

} // namespace parlen
