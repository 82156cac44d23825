#pragma once
// The parts of the settings window's sidebar: one entry per page and the
// search field above them.

#include <QAbstractButton>
#include <QString>
#include <QWidget>

#include <optional>

class QLineEdit;

namespace parlen {

class SymbolButton;

// A page's entry: its symbol and title; drawn on the accent colour (white
// symbol and text) while selected, on a faint tint while the pointer is over
// it. Screen readers get the title and the selected ("checked") state.
class SidebarItem : public QAbstractButton {
    Q_OBJECT
public:
    SidebarItem(const QString& iconName, const QString& title, QWidget* parent = nullptr);
    QString title() const { return text(); }
    void setTitle(const QString& title);
    bool isSelected() const { return isChecked(); }
    void setSelected(bool selected) { setChecked(selected); }
    // A count shown in a badge when it is 1 or more.
    void setBadgeCount(std::optional<int> count);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override { }

private:
    QString m_iconName;
    std::optional<int> m_badgeCount;
};

// The search field: a magnifier, the text and, while there is text, a clear button.
class SettingsSearchField : public QWidget {
    Q_OBJECT
public:
    explicit SettingsSearchField(QWidget* parent = nullptr);
    QString text() const;
    void setText(const QString& text);
    void setPlaceholder(const QString& placeholder);
    QLineEdit* lineEdit() const { return m_edit; }
    SymbolButton* clearButton() const { return m_clear; }

signals:
    void textChanged(const QString& text);

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* m_edit;
    SymbolButton* m_clear;
};

} // namespace parlen
