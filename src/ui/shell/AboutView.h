#pragma once
// The About window's content: the program's logo, name and version with the
// update check, what it does in five lines, the community's totals (once
// there are any), and the maker's contacts. It edits no setting.

#include "ui/settings/AboutWidgets.h"

#include <QWidget>

namespace parlen {

class CommunityStatItem;

// One line of the feature list: a symbol and a text.
class AboutFeatureRow : public QWidget {
    Q_OBJECT
public:
    AboutFeatureRow(const QString& iconName, const QString& text, QWidget* parent = nullptr);
};

class AboutView : public QWidget {
    Q_OBJECT
public:
    explicit AboutView(QWidget* parent = nullptr);
    // With contacts of the caller's choice (tests, previews).
    explicit AboutView(const MakerContacts& contacts, QWidget* parent = nullptr);

    UpdateCheckButton* updateButton() const { return m_update; }
    // Hidden while no words are known.
    QWidget* statisticsBox() const { return m_statistics; }
    CommunityStatItem* wordsItem() const { return m_words; }
    CommunityStatItem* hoursItem() const { return m_hours; }
    QWidget* contactRow() const { return m_contacts; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    UpdateCheckButton* m_update = nullptr;
    QWidget* m_statistics = nullptr;
    CommunityStatItem* m_words = nullptr;
    CommunityStatItem* m_hours = nullptr;
    QWidget* m_contacts = nullptr;
};

} // namespace parlen
