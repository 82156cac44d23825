#pragma once
// The program's item in the desktop's tray (StatusNotifierItem, or the older
// XEmbed tray): its label painted as the icon (see TrayLabel.h) and given as
// the tooltip, and the tray menu (TrayMenu.h). The label follows the unread
// count, the dictation state, offline mode and the selected preset; the menu
// is rebuilt when it opens and whenever what it shows changes (some trays
// copy the menu ahead of time). A left click opens the menu too.

#include "ui/shell/TrayLabel.h"

#include <QObject>
#include <QString>

#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace parlen {

class StatusItem : public QObject {
    Q_OBJECT
public:
    explicit StatusItem(QObject* parent = nullptr);
    ~StatusItem() override;

    // Puts the item into the tray.
    void show();

    TrayLabel label() const { return m_label; }
    QMenu* menu() const { return m_menu.get(); }
    QSystemTrayIcon* trayIcon() const { return m_tray.get(); }

    // A short desktop notification from the tray item.
    void showMessage(const QString& title, const QString& message);

private:
    void refreshLabel();
    void scheduleMenuRebuild();
    void rebuildMenu();

    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
    TrayLabel m_label;
    bool m_labelPainted = false;
    QString m_dictationState;
    bool m_menuRebuildQueued = false;
};

} // namespace parlen
