#pragma once
// The About page: the program's logo, name and version with the update check,
// the backup export and import, the switch for sharing anonymous usage totals,
// the community's totals (once there are any), and the maker's contacts.
//
// The page fetches the community's totals each time it comes into view, with
// the switch on or off: the switch only decides whether this user's own
// totals are sent.

#include "ui/settings/AboutWidgets.h"

#include <QWidget>

class QPushButton;

namespace parlen {

class CommunityStatItem;
class ToggleSwitch;

class AboutSettingsTab : public QWidget {
    Q_OBJECT
public:
    explicit AboutSettingsTab(QWidget* parent = nullptr);
    // With contacts of the caller's choice (tests, previews).
    explicit AboutSettingsTab(const MakerContacts& contacts, QWidget* parent = nullptr);

    UpdateCheckButton* updateButton() const { return m_update; }
    QPushButton* exportButton() const { return m_export; }
    QPushButton* importButton() const { return m_import; }
    ToggleSwitch* communitySwitch() const { return m_switch; }
    // The community's totals with the gap above them; hidden while no words are known.
    QWidget* statisticsBox() const { return m_statistics; }
    CommunityStatItem* wordsItem() const { return m_words; }
    CommunityStatItem* hoursItem() const { return m_hours; }
    QWidget* contactRow() const { return m_contacts; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    UpdateCheckButton* m_update = nullptr;
    QPushButton* m_export = nullptr;
    QPushButton* m_import = nullptr;
    ToggleSwitch* m_switch = nullptr;
    QWidget* m_statistics = nullptr;
    CommunityStatItem* m_words = nullptr;
    CommunityStatItem* m_hours = nullptr;
    QWidget* m_contacts = nullptr;
};

} // namespace parlen
