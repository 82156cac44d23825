#pragma once
// What the About page of the settings window and the About window share:
// the maker's contacts and their buttons, the community totals and their
// number texts, the update-check button, and labels drawn in a faded tone.
//
// The maker's name and addresses are build settings (PARLEN_MAKER_NAME,
// PARLEN_MAKER_EMAIL, PARLEN_MAKER_PHONE, PARLEN_MAKER_WEB_URL,
// PARLEN_MAKER_PROFILE_URL, PARLEN_MAKER_PROFILE_NETWORK). A contact the build
// does not name gets no button, and without a name there is no made-with line.

#include "ui/settings/SettingsWidgets.h"

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QUrl>
#include <QWidget>

class QVariantAnimation;

namespace parlen {

struct MakerContacts {
    QString name;
    QString email;           // the address alone; the button opens mailto:
    QString phone;           // the number as dialled; the button opens tel:
    QString webUrl;          // https://
    QString profileUrl;      // https://
    QString profileNetwork;  // the professional network's name, the profile button's tooltip

    // The contacts this program was built with.
    static MakerContacts configured();
};

// The address a contact text gives: `prefix` + `text` parsed as a URL. Only
// https, mailto and tel addresses are given; anything else (or an empty or
// unparsable text) gives an empty URL.
QUrl contactAddress(const QString& prefix, const QString& text);
// Has the desktop open `address`; an empty one does nothing.
void openContactAddress(const QUrl& address);

// A count in a few characters: 999, 1.0K, 1000.0K, 2.3M (one decimal, C rounding,
// the interface language's decimal separator: 1,0K in Czech).
QString formatCompactCount(qint64 count);
// The community's hours: one decimal below one hour (0,5 in Czech), whole hours from there on.
QString communityHoursText(double hours);

// A plain-text label drawn in the palette's label colour at `alpha` (0.6 the
// secondary tone, 0.4 the tertiary one); it follows appearance changes, as
// it keeps no colour of its own.
class ToneLabel : public QLabel {
    Q_OBJECT
public:
    ToneLabel(const QString& text, const QFont& font, qreal alpha, QWidget* parent = nullptr);
    // The colour the text is drawn in now.
    QColor toneColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qreal m_alpha;
};

// A 36 × 36 px round-cornered button showing one symbol. Pointing at it
// tints its plate with the accent colour, draws the symbol in the label
// colour and enlarges it by 5 %, easing in over 0.15 s; leaving eases back.
// The tooltip is also its accessible name.
class ContactIconButton : public QAbstractButton {
    Q_OBJECT
public:
    ContactIconButton(const QString& iconName, const QString& tooltip, QWidget* parent = nullptr);
    QString iconName() const { return m_iconName; }
    bool isHovered() const { return m_hovered; }
    // How far the hovered look is shown, 0 to 1.
    qreal hoverProgress() const { return m_progress; }
    // The symbol's scale now: 1.0 at rest, 1.05 fully hovered.
    qreal scale() const { return 1.0 + 0.05 * m_progress; }
    QSize sizeHint() const override { return QSize(36, 36); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);

    QString m_iconName;
    bool m_hovered = false;
    qreal m_progress = 0;
    QVariantAnimation* m_animation;
};

// One community total: the figure in large bold type over its label.
class CommunityStatItem : public QWidget {
    Q_OBJECT
public:
    CommunityStatItem(const QString& value, const QString& label, QWidget* parent = nullptr);
    void setValue(const QString& value);
    QString value() const { return m_value->text(); }

private:
    QLabel* m_value;
};

// Shows the community's totals in `words` and `hours`, and `box` only while
// the words are more than 0, following the statistics client for as long as
// `box` lives.
void followCommunityTotals(QWidget* box, CommunityStatItem* words, CommunityStatItem* hours);
// Asks the statistics client for the community's totals; they arrive later.
void fetchCommunityTotals();

// The contact buttons that `contacts` names, in the order e-mail, telephone,
// web, profile, `spacing` px apart; the web button's tooltip is `webTooltip`.
// Hidden when there is none.
QWidget* makeContactRow(const MakerContacts& contacts, const QString& webTooltip, int spacing, QWidget* parent = nullptr);

// "Made with ♥ by <name>" in `font` and the label colour at `alpha`, the
// heart `heartSize` px in `heartColor`; hidden when the build names no maker.
QWidget* makeMadeWithLine(const MakerContacts& contacts, const QFont& font, QFont::Weight nameWeight, qreal alpha,
                          int heartSize, SymbolColor heartColor, QWidget* parent = nullptr);

// The "check for updates" button: flat text in the secondary tone, the label
// colour while pointed at. `plated` adds the window's look: a refresh symbol
// before the text and a rounded plate behind it while pointed at. Disabled
// while the update service cannot check; a click asks it for a check.
class UpdateCheckButton : public QAbstractButton {
    Q_OBJECT
public:
    UpdateCheckButton(const QFont& font, bool plated, QWidget* parent = nullptr);
    bool isHovered() const { return m_hovered; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    bool m_plated;
    bool m_hovered = false;
};

} // namespace parlen
