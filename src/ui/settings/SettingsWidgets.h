#pragma once
// The building blocks of the settings pages. Every page is put together from
// these, so that all pages look alike:
//
//     auto* page = new SettingsPage(L(LocalizedString::generalTitle));
//     auto* group = new SettingsGroup(L(LocalizedString::launchSection));
//     auto* toggle = new ToggleSwitch;
//     group->addRow(new SettingsRow(L(LocalizedString::launchAtLoginShort), toggle));
//     group->addDivider();
//     group->addRow(new SettingsRow(L(LocalizedString::cloudSync), syncToggle));
//     page->addWidget(group);
//
// - SettingsPage: a page's title (28 px bold), its 24 px margins and its
//   vertical scrolling; widgets are stacked from the top.
// - SettingsGroup: an optional caption above a rounded card (the palette's
//   Base colour, a hairline border) that holds rows. The card draws no lines
//   between rows: the page adds a SettingsDivider (inset 16 px) between two.
// - SettingsRow: a label on the left and a control on the right, padded
//   16 px left and right and 10 px above and below. The label becomes the
//   control's accessible name when it has none of its own.
// - ToggleSwitch: the switch of a Boolean setting (a QCheckBox drawn as a switch).
// - SegmentedControl: a small set of choices side by side (e.g. light, dark,
//   system); shows none when its value is none of its segments.
// - LanguageChip: a chip with a flag and a language name; the page sets its
//   selected state, a click only emits clicked().
// - ApiKeyRow: a row for typing a secret key: the field masks it until the
//   eye button shows it, and a help button opens the page where a key is had.
// - SymbolButton and SymbolView: a small icon (see settingsIcon) tinted with a
//   palette role or a fixed colour, as a flat button or as a picture.
// - PrimaryButton: the filled accent button of the program's main actions.
// - AppFont: the fixed text styles; AppColors: the colours of the pages,
//   derived from the current palette (they follow light and dark at once).
// - appVersion(): the program's version text.
//
// None of these keeps a setting or calls a service: the page gives every text
// (already translated; shown as plain text), value and action.

#include <QAbstractButton>
#include <QCheckBox>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QToolButton>
#include <QVariant>
#include <QAccessible>
#include <QWidget>

#include <optional>
#include <variant>

class QButtonGroup;
class QPainter;
class QHBoxLayout;
class QLineEdit;
class QScrollArea;
class QVBoxLayout;

class QScreen;

namespace parlen {

// ---- text styles and colours ----

namespace AppFont {
// 11 px regular, 13 px regular, 13 px medium, 20 px bold, 24 px bold (made once, then shared).
const QFont& caption();
const QFont& body();
const QFont& bodyMedium();
const QFont& title();
const QFont& largeTitle();
// A font of the system family at `pixelSize` and `weight`.
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
} // namespace AppFont

namespace AppColors {
QColor accent(const QPalette& palette);
QColor label(const QPalette& palette);
QColor secondaryLabel(const QPalette& palette);
QColor tertiaryLabel(const QPalette& palette);
QColor separator(const QPalette& palette);
// The background of cards and fields.
QColor controlBackground(const QPalette& palette);
// The faint fill of a hovered entry: the label colour at 6 %.
QColor hoverFill(const QPalette& palette);
QColor withAlpha(QColor color, qreal alpha);
QColor orange();
QColor red();
QColor green();
QColor blue();
} // namespace AppColors

// A plain-text label in `font`, drawn in the palette role `role` (WindowText:
// the label colour; PlaceholderText: the secondary colour; Highlight: accent).
QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent = nullptr,
                  QPalette::ColorRole role = QPalette::WindowText);

// Gives a text field a fill that stands out from the card it sits on in the
// dark appearance too, following later appearance changes.
void setFieldLook(QLineEdit* field);

// Has screen readers announce `button` with `role` (a page tab, a radio
// button …) instead of as a plain push button, with its checked state.
void setAccessibleRole(QAbstractButton* button, QAccessible::Role role);

// Where a window of `wanted` client size goes on a screen whose free area is
// `available`: centred, shrunk (not below `minimum`) so that the whole frame
// fits, and with its title bar on screen. `frame` is the decoration around
// the client area (a guess before the window manager has framed it).
// Gives the client area's geometry.
QRect fittedWindowGeometry(QSize wanted, QSize minimum, QMargins frame, const QRect& available);
// Applies `fittedWindowGeometry` to `window` on `screen`.
void fitWindowToScreen(QWidget* window, const QScreen* screen);

// ---- icons ----

// The program's icon `name` (resources/icons/<name>.svg, drawn in one colour),
// or the desktop theme's symbolic icon of the same meaning when the theme has one.
QIcon settingsIcon(const QString& name);
// `icon` at `size` (device-independent pixels) in one colour.
QPixmap tintedPixmap(const QIcon& icon, QSize size, const QColor& color, qreal devicePixelRatio);

// The colour of a symbol: a palette role (follows the palette) or a fixed colour.
using SymbolColor = std::variant<QPalette::ColorRole, QColor>;
QColor resolveSymbolColor(const SymbolColor& color, const QPalette& palette);

class SymbolView : public QWidget {
    Q_OBJECT
public:
    SymbolView(const QString& iconName, int size, SymbolColor color, QWidget* parent = nullptr);
    QString iconName() const { return m_iconName; }
    void setIconName(const QString& name);
    void setColor(SymbolColor color);
    QSize sizeHint() const override { return QSize(m_size, m_size); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_iconName;
    int m_size;
    SymbolColor m_color;
};

// A flat button that is only a tinted symbol; its tooltip and accessible
// name are given by the page.
class SymbolButton : public QAbstractButton {
    Q_OBJECT
public:
    SymbolButton(const QString& iconName, int size, SymbolColor color, QWidget* parent = nullptr);
    QString iconName() const { return m_iconName; }
    void setIconName(const QString& name);
    QSize sizeHint() const override { return QSize(m_size + 6, m_size + 6); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_iconName;
    int m_size;
    SymbolColor m_color;
};

// ---- page structure ----

class SettingsPage : public QWidget {
    Q_OBJECT
public:
    // `spacing` between the stacked widgets (20 px on most pages).
    explicit SettingsPage(const QString& title, int spacing = 20, QWidget* parent = nullptr);
    // Adds `widget` below the ones added before; the stack stays at the top.
    void addWidget(QWidget* widget);
    QLabel* titleLabel() const { return m_title; }
    QScrollArea* scrollArea() const { return m_scroll; }

private:
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_stack = nullptr;
    QLabel* m_title = nullptr;
};

// The rounded card of a group.
class SettingsCard : public QWidget {
    Q_OBJECT
public:
    explicit SettingsCard(QWidget* parent = nullptr, int radius = 10);
    QVBoxLayout* cardLayout() const { return m_layout; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* m_layout;
    int m_radius;
};

class SettingsGroup : public QWidget {
    Q_OBJECT
public:
    // An empty title shows the card alone.
    explicit SettingsGroup(const QString& title, QWidget* parent = nullptr);
    // Adds a row (or any widget) to the card, below the ones before.
    void addRow(QWidget* row);
    // Adds a divider, inset `inset` px on both sides.
    void addDivider(int inset = 16);
    QLabel* captionLabel() const { return m_caption; }
    SettingsCard* card() const { return m_card; }

private:
    QLabel* m_caption = nullptr;
    SettingsCard* m_card = nullptr;
};

class SettingsRow : public QWidget {
    Q_OBJECT
public:
    SettingsRow(const QString& title, QWidget* control, QWidget* parent = nullptr);
    QLabel* titleLabel() const { return m_title; }
    QWidget* control() const { return m_control; }

private:
    QLabel* m_title;
    QWidget* m_control;
};

class SettingsDivider : public QWidget {
    Q_OBJECT
public:
    explicit SettingsDivider(int leadingInset = 16, int trailingInset = 16, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int m_leading;
    int m_trailing;
};

// ---- controls ----

// Draws a switch in `area` (40 × 22 px look) as ToggleSwitch does, for lists that paint their rows.
void paintToggleSwitch(QPainter& painter, const QRectF& area, bool on, bool enabled, bool focused,
                       const QPalette& palette);

class ToggleSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return QSize(40, 22); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

class SegmentedControl : public QWidget {
    Q_OBJECT
public:
    explicit SegmentedControl(QWidget* parent = nullptr);
    void addSegment(const QString& text, const QVariant& value);
    // Selects the segment of `value`, or none when no segment has it. Emits nothing.
    void setValue(const QVariant& value);
    // The selected segment's value; none when none is selected.
    std::optional<QVariant> value() const;
    QAbstractButton* segment(const QVariant& value) const;

signals:
    // The user chose a segment.
    void valueChosen(const QVariant& value);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QHBoxLayout* m_layout;
    QButtonGroup* m_group;
    QList<QVariant> m_values;
};

// "CZ" for the flag emoji 🇨🇿 (two regional indicator letters); empty for anything else.
QString flagRegion(const QString& flagEmoji);
// Whether a colour emoji font is installed, so flag emoji show as flags.
bool hasColorEmojiFont();
// Our own drawing of the flags the language picker shows (CZ, SK, US) for
// desktops without an emoji font; a null image for other regions.
QImage flagImage(const QString& region, QSize size);

class LanguageChip : public QAbstractButton {
    Q_OBJECT
public:
    LanguageChip(const QString& flag, const QString& name, QWidget* parent = nullptr);
    bool isSelected() const { return isChecked(); }
    void setSelected(bool selected) { setChecked(selected); }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    // A click never changes the selection by itself: the page decides.
    void nextCheckState() override { }

private:
    QString m_flag;
    QString m_name;
};

class ApiKeyRow : public SettingsRow {
    Q_OBJECT
public:
    ApiKeyRow(const QString& title, const QString& helpUrl, const QString& helpText, QWidget* parent = nullptr);

    QString key() const;
    // Shows `key`; the caret stays where it is when the field already holds it.
    void setKey(const QString& key);
    bool showKey() const { return m_showKey; }
    void setShowKey(bool show);

    QLineEdit* field() const { return m_field; }
    SymbolButton* showButton() const { return m_showButton; }
    SymbolButton* helpButton() const { return m_helpButton; }

signals:
    // Every keystroke.
    void keyEdited(const QString& key);
    // A click on the eye button.
    void showKeyToggled(bool show);

private:
    void openHelp();

    QLineEdit* m_field;
    SymbolButton* m_showButton;
    SymbolButton* m_helpButton;
    QString m_helpUrl;
    bool m_showKey = false;
};

// White medium text on a rounded plate of the accent colour, 16 px of margin
// left and right and 10 px above and below; the plate is a little lighter
// while hovered or pressed and drawn slightly smaller while pressed, and
// faded while the button is disabled.
class PrimaryButton : public QPushButton {
    Q_OBJECT
public:
    explicit PrimaryButton(const QString& text, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    // The plate's colour in the button's present state.
    QColor plateColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// ---- version ----

// The running program's version text.
QString appVersion();
// The version that a stored value gives: its text when it is one, else "1.0.0".
QString appVersionFrom(const std::optional<QVariant>& value);

} // namespace parlen
