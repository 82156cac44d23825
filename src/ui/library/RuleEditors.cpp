#include "ui/library/RuleEditors.h"

#include "ui/library/LibraryList.h"
#include "ui/settings/SettingsWidgets.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/sync/EditClock.h"

#include <QComboBox>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace parlen {

namespace {

QWidget* section(const QString& title, const QList<QWidget*>& widgets, QWidget* parent)
{
    auto* block = new QWidget(parent);
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(makeLabel(title, AppFont::font(12, QFont::Medium), block));
    for (QWidget* widget : widgets)
        layout->addWidget(widget);
    return block;
}

QLabel* helpText(const QString& text, QWidget* parent)
{
    auto* label = makeLabel(text, AppFont::caption(), parent, QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

// A plate of faint orange with rounded corners: the chosen application's
// card, and (with the symbol on it) the tile on the card.
class OrangePlate : public QWidget {
public:
    OrangePlate(int radius, QString symbol, QWidget* parent)
        : QWidget(parent)
        , m_radius(radius)
        , m_symbol(std::move(symbol))
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), m_radius, m_radius);
        painter.fillPath(path, AppColors::withAlpha(AppColors::orange(), 0.15));
        if (m_symbol.isEmpty())
            return;
        const int size = 18;
        painter.drawPixmap((width() - size) / 2, (height() - size) / 2,
                           tintedPixmap(libraryIcon(m_symbol), QSize(size, size), AppColors::orange(), devicePixelRatioF()));
    }

private:
    int m_radius;
    QString m_symbol;
};

// One suggested application: the window symbol, the name, and (but for the
// last) a divider indented under the name.
class SuggestionRow : public QAbstractButton {
public:
    SuggestionRow(const QString& name, bool divider, QWidget* parent)
        : QAbstractButton(parent)
        , m_divider(divider)
    {
        setText(name);
        setAccessibleName(name);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setFont(AppFont::body());
    }
    QSize sizeHint() const override { return QSize(200, QFontMetrics(font()).height() + 16); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (underMouse() || hasFocus())
            painter.fillRect(rect().adjusted(1, 0, -1, 0), AppColors::hoverFill(palette()));
        const int symbol = 14;
        const int left = 12;
        painter.drawPixmap(left + (20 - symbol) / 2, (height() - symbol) / 2,
                           tintedPixmap(libraryIcon(QStringLiteral("app-window")), QSize(symbol, symbol),
                                        AppColors::secondaryLabel(palette()), devicePixelRatioF()));
        const QRect textRect = rect().adjusted(left + 20 + 10, 0, -12, 0);
        painter.setPen(AppColors::label(palette()));
        painter.drawText(textRect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
        if (m_divider) {
            painter.setPen(QPen(AppColors::separator(palette()), 1));
            painter.drawLine(QPointF(42, height() - 0.5), QPointF(width(), height() - 0.5));
        }
    }
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
            click();
            return;
        }
        if (event->key() == Qt::Key_Down || event->key() == Qt::Key_Up) {
            focusNextPrevChild(event->key() == Qt::Key_Down);
            return;
        }
        QAbstractButton::keyPressEvent(event);
    }

private:
    bool m_divider;
};

} // namespace

// ---- preset picker ----

RulePresetPicker::RulePresetPicker(QWidget* parent)
    : QWidget(parent)
    , m_presets(availablePresets())
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    const QString title = L(LocalizedString::selectPreset);
    QLabel* label = makeLabel(title, AppFont::font(12, QFont::Medium), this);
    layout->addWidget(label);
    m_combo = new QComboBox(this);
    m_combo->setAccessibleName(title);
    label->setBuddy(m_combo); // screen readers here announce a list by its label relation
    m_combo->addItem(L(LocalizedString::selectStyle));
    for (const Preset& preset : m_presets)
        m_combo->addItem(preset.name, preset.id);
    m_combo->setMinimumWidth(220);
    layout->addWidget(m_combo, 0, Qt::AlignLeft);
    connect(m_combo, &QComboBox::currentIndexChanged, this, &RulePresetPicker::presetChanged);
}

QList<Preset> RulePresetPicker::availablePresets()
{
    QList<Preset> presets;
    for (const Preset& preset : AppState::shared().presets()) {
        if (preset.isEnabled)
            presets.append(preset);
    }
    return presets;
}

std::optional<Preset> RulePresetPicker::selectedPreset() const
{
    const int index = m_combo->currentIndex() - 1;
    if (index < 0 || index >= m_presets.size())
        return std::nullopt;
    return m_presets[index];
}

void RulePresetPicker::selectPreset(std::optional<QUuid> id)
{
    int index = 0;
    for (int i = 0; id && i < m_presets.size(); ++i) {
        if (m_presets[i].id == *id) {
            index = i + 1;
            break;
        }
    }
    m_combo->setCurrentIndex(index);
}

// ---- application rule ----

AppRuleEditorView::AppRuleEditorView(std::optional<AppPresetRule> rule, AppContextService& service, QWidget* parent)
    : LibraryEditorDialog(L(rule ? LocalizedString::editAppRule : LocalizedString::addAppRule),
                          L(rule ? LocalizedString::save : LocalizedString::add), QSize(400, 360), parent)
    , m_service(service)
    , m_rule(std::move(rule))
{
    fields()->setSpacing(20);
    m_search = plainField(L(LocalizedString::startTypingAppName), this);
    m_search->setAccessibleName(L(LocalizedString::selectApp));
    m_search->installEventFilter(this);
    m_searchBox = fieldBox(QStringLiteral("search"), m_search);

    m_card = new OrangePlate(10, QString(), this);
    auto* card = new QHBoxLayout(m_card);
    card->setContentsMargins(12, 12, 12, 12);
    card->setSpacing(12);
    auto* tile = new OrangePlate(8, QStringLiteral("app-window-plus"), m_card);
    tile->setFixedSize(36, 36);
    card->addWidget(tile);
    m_cardName = makeLabel(QString(), AppFont::bodyMedium(), m_card);
    card->addWidget(m_cardName, 1);
    auto* clear = new SymbolButton(QStringLiteral("clear"), 16, QPalette::PlaceholderText, m_card);
    clear->setAccessibleName(L(LocalizedString::close));
    clear->setFocusPolicy(Qt::NoFocus);
    m_clearApp = clear;
    connect(clear, &QAbstractButton::clicked, this, &AppRuleEditorView::clearApplication);
    card->addWidget(clear);
    m_card->hide();

    fields()->addWidget(section(L(LocalizedString::selectApp), { m_searchBox, m_card }, this));
    fields()->addWidget(new SettingsDivider(0, 0, this));
    m_picker = new RulePresetPicker(this);
    fields()->addWidget(m_picker);
    fields()->addStretch();

    // The floating list under the search field, with a soft shadow.
    auto* suggestions = new SettingsCard(this, 8);
    auto* shadow = new QGraphicsDropShadowEffect(suggestions);
    shadow->setColor(QColor(0, 0, 0, int(255 * 0.15)));
    shadow->setBlurRadius(16);
    shadow->setOffset(0, 4);
    suggestions->setGraphicsEffect(shadow);
    suggestions->hide();
    m_suggestions = suggestions;

    connect(m_search, &QLineEdit::textChanged, this, &AppRuleEditorView::searchChanged);
    connect(m_picker, &RulePresetPicker::presetChanged, this, &AppRuleEditorView::updateSaveEnabled);
    if (m_rule) {
        m_selectedApp = InstalledApplication { m_rule->appDesktopId, m_rule->appName };
        m_picker->selectPreset(m_rule->presetId);
        showApplication();
    }
    updateSaveEnabled();
    if (!m_selectedApp)
        m_search->setFocus();
}

QList<InstalledApplication> AppRuleEditorView::filteredApps(const QList<InstalledApplication>& catalogue,
                                                            const QString& text)
{
    QList<InstalledApplication> found;
    if (text.isEmpty())
        return found;
    for (const InstalledApplication& application : catalogue) {
        if (application.name.contains(text, Qt::CaseInsensitive))
            found.append(application);
    }
    return found;
}

void AppRuleEditorView::searchChanged(const QString& text)
{
    // The catalogue is read afresh, so an application installed or started meanwhile is found too.
    showSuggestions(text.isEmpty() || m_selectedApp ? QList<InstalledApplication>()
                                                    : filteredApps(m_service.installedApplications(), text));
}

void AppRuleEditorView::showSuggestions(const QList<InstalledApplication>& applications)
{
    // Later: the list changes from inside a click on one of its rows.
    for (QAbstractButton* row : std::exchange(m_suggestionButtons, {})) {
        row->hide();
        m_suggestions->layout()->removeWidget(row);
        row->deleteLater();
    }
    if (applications.isEmpty()) {
        m_suggestions->hide();
        return;
    }
    const int shown = std::min<int>(applications.size(), maxSuggestions);
    for (int i = 0; i < shown; ++i) {
        const InstalledApplication application = applications[i];
        auto* row = new SuggestionRow(application.name, i + 1 < shown, m_suggestions);
        connect(row, &QAbstractButton::clicked, this, [this, application] { chooseApplication(application); });
        m_suggestions->layout()->addWidget(row);
        row->show(); // counted by the list's size at once
        m_suggestionButtons.append(row);
    }
    placeSuggestions();
    m_suggestions->show();
    m_suggestions->raise();
}

void AppRuleEditorView::placeSuggestions()
{
    const QPoint below = m_searchBox->mapTo(this, QPoint(0, m_searchBox->height() + 4));
    const int height = m_suggestions->layout()->sizeHint().height();
    m_suggestions->setGeometry(16, below.y(), width() - 32, std::min(height, this->height() - below.y()));
}

void AppRuleEditorView::resizeEvent(QResizeEvent* event)
{
    LibraryEditorDialog::resizeEvent(event);
    if (m_suggestions->isVisible())
        placeSuggestions();
}

bool AppRuleEditorView::eventFilter(QObject* watched, QEvent* event)
{
    // Down in the search field goes to the first suggestion.
    if (watched == m_search && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Down && !m_suggestionButtons.isEmpty()
        && m_suggestions->isVisible()) {
        m_suggestionButtons.first()->setFocus();
        return true;
    }
    return LibraryEditorDialog::eventFilter(watched, event);
}

void AppRuleEditorView::chooseApplication(const InstalledApplication& application)
{
    m_selectedApp = application;
    m_search->clear();
    if (!m_picker->selectedPreset()) {
        // A preset proposed for a well-known application, when it is offered.
        if (const std::optional<Preset> suggested = m_service.suggestedPreset(application.desktopId))
            m_picker->selectPreset(suggested->id);
    }
    showApplication();
    m_picker->comboBox()->setFocus();
}

void AppRuleEditorView::clearApplication()
{
    m_selectedApp.reset();
    m_search->clear();
    showApplication();
    m_search->setFocus();
}

void AppRuleEditorView::showApplication()
{
    if (m_selectedApp) {
        // The name fits the card: the tile, the gaps and the clear button take the rest.
        const int room = width() - 2 * 16 - 2 * 12 - 36 - 2 * 12 - m_clearApp->sizeHint().width();
        m_cardName->setText(m_cardName->fontMetrics().elidedText(m_selectedApp->name, Qt::ElideRight, room));
        m_cardName->setToolTip(m_selectedApp->name);
        m_suggestions->hide();
    }
    m_searchBox->setVisible(!m_selectedApp);
    m_card->setVisible(bool(m_selectedApp));
    updateSaveEnabled();
}

bool AppRuleEditorView::canSave() const
{
    return m_selectedApp && m_picker->selectedPreset();
}

void AppRuleEditorView::save()
{
    const QUuid presetId = m_picker->selectedPreset()->id;
    if (m_rule) {
        AppPresetRule rule = *m_rule;
        rule.appDesktopId = m_selectedApp->desktopId;
        rule.appName = m_selectedApp->name;
        rule.presetId = presetId;
        // A new change time, so the edit wins over the older copy on the user's other devices.
        rule.modifiedAt = editTime();
        m_service.updateAppRule(rule);
    } else {
        m_service.addAppRule(
            AppPresetRule(QUuid::createUuid(), m_selectedApp->desktopId, m_selectedApp->name, presetId, true, editTime()));
    }
    accept();
}

// ---- website rule ----

WebRuleEditorView::WebRuleEditorView(std::optional<WebPresetRule> rule, AppContextService& service, QWidget* parent)
    : LibraryEditorDialog(L(rule ? LocalizedString::editWebRule : LocalizedString::addWebRule),
                          L(rule ? LocalizedString::save : LocalizedString::add), QSize(400, 460), parent)
    , m_service(service)
    , m_rule(std::move(rule))
{
    fields()->setSpacing(20);
    m_pattern = plainField(L(LocalizedString::webRulePatternPlaceholder), this);
    m_pattern->setAccessibleName(L(LocalizedString::webRulePatternLabel));
    m_name = plainField(L(LocalizedString::webRuleNamePlaceholder), this);
    m_name->setAccessibleName(L(LocalizedString::webRuleNameLabel));
    fields()->addWidget(section(L(LocalizedString::webRulePatternLabel),
                                { fieldBox(QString(), m_pattern), helpText(L(LocalizedString::webRulePatternHelp), this) },
                                this));
    fields()->addWidget(section(L(LocalizedString::webRuleNameLabel),
                                { fieldBox(QString(), m_name), helpText(L(LocalizedString::webRuleNameHelp), this) },
                                this));
    fields()->addWidget(new SettingsDivider(0, 0, this));
    m_picker = new RulePresetPicker(this);
    fields()->addWidget(m_picker);
    fields()->addStretch();

    if (m_rule) {
        m_pattern->setText(m_rule->urlPattern);
        m_name->setText(m_rule->displayName);
        m_picker->selectPreset(m_rule->presetId);
    }
    connect(m_pattern, &QLineEdit::textChanged, this, &WebRuleEditorView::updateSaveEnabled);
    connect(m_name, &QLineEdit::textChanged, this, &WebRuleEditorView::updateSaveEnabled);
    connect(m_picker, &RulePresetPicker::presetChanged, this, &WebRuleEditorView::updateSaveEnabled);
    updateSaveEnabled();
    m_pattern->setFocus();
}

bool WebRuleEditorView::canSave() const
{
    return !m_pattern->text().trimmed().isEmpty() && !m_name->text().trimmed().isEmpty() && m_picker->selectedPreset();
}

void WebRuleEditorView::save()
{
    const QString pattern = m_pattern->text().trimmed();
    const QString name = m_name->text().trimmed();
    const QUuid presetId = m_picker->selectedPreset()->id;
    if (m_rule) {
        WebPresetRule rule = *m_rule;
        rule.urlPattern = pattern;
        rule.displayName = name;
        rule.presetId = presetId;
        rule.modifiedAt = editTime();
        m_service.updateWebRule(rule);
    } else {
        m_service.addWebRule(WebPresetRule(QUuid::createUuid(), pattern, name, presetId, true, editTime()));
    }
    accept();
}

} // namespace parlen
