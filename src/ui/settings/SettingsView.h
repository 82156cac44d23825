#pragma once
// The settings window's content: a sidebar of pages and the chosen page.
// It opens on the page stored under "selectedSettingsTab" (General when
// nothing or something unknown is stored) and follows that setting: whoever
// asks for a page stores it and calls `showStoredTab()`.
//
// The window around it (showing, raising, what closing does, the menu bar)
// belongs to the application shell; the pages are filled in here.

#include <QString>
#include <QWidget>

#include <optional>

class QListWidget;
class QStackedWidget;

namespace parlen {

class SettingsView : public QWidget {
    Q_OBJECT
public:
    enum class SettingsTab { general, dictation, shortcuts, presets, dictionary, textExpansion, history, api, about };
    static inline const QString selectedTabKey = QStringLiteral("selectedSettingsTab");

    static QString tabRawValue(SettingsTab tab);
    static std::optional<SettingsTab> tabFromRawValue(const QString& raw);
    // The stored page, or General.
    static SettingsTab storedTab();

    explicit SettingsView(QWidget* parent = nullptr);

    // Shows the page stored under "selectedSettingsTab".
    void showStoredTab();
    SettingsTab currentTab() const;

private:
    void selectTab(SettingsTab tab);

    QListWidget* m_sidebar = nullptr;
    QStackedWidget* m_pages = nullptr;
};

} // namespace parlen
