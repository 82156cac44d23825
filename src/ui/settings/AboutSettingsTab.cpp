#include "ui/settings/AboutSettingsTab.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/Backups.h"
#include "core/store/AppState.h"
#include "ui/settings/SettingsWidgets.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace parlen {

namespace {

// A small bordered button with a symbol before its text, the symbol tinted
// like the text in either appearance.
class SymbolTextButton : public QPushButton {
public:
    SymbolTextButton(const QString& text, const QString& iconName, QWidget* parent)
        : QPushButton(text, parent), m_iconName(iconName)
    {
        setFont(AppFont::font(12));
        setCursor(Qt::PointingHandCursor);
        setIconSize(QSize(14, 14));
        tint();
    }
    QSize sizeHint() const override { return QPushButton::sizeHint() + QSize(12, 6); }

protected:
    void changeEvent(QEvent* event) override
    {
        QPushButton::changeEvent(event);
        if (event->type() == QEvent::PaletteChange || event->type() == QEvent::EnabledChange)
            tint();
    }

private:
    void tint()
    {
        setIcon(QIcon(tintedPixmap(settingsIcon(m_iconName), iconSize(), AppColors::label(palette()), devicePixelRatioF())));
    }
    QString m_iconName;
};

QHBoxLayout* centredRow(QWidget* owner, int spacing)
{
    auto* row = new QHBoxLayout(owner);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(spacing);
    return row;
}

} // namespace

AboutSettingsTab::AboutSettingsTab(QWidget* parent) : AboutSettingsTab(MakerContacts::configured(), parent) { }

AboutSettingsTab::AboutSettingsTab(const MakerContacts& contacts, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("aboutSettingsTab"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // A short window scrolls; a tall one centres the content between the spacers.
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls inside, the area follows
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(24, 0, 24, 0);
    stack->setSpacing(0);
    stack->addStretch(1);

    // ---- logo, name, version, update check ----
    auto* header = new QWidget(content);
    auto* headerStack = new QVBoxLayout(header);
    headerStack->setContentsMargins(0, 0, 0, 0);
    headerStack->setSpacing(14);
    auto* logo = new QLabel(header);
    logo->setObjectName(QStringLiteral("logo"));
    logo->setPixmap(QIcon::fromTheme(QStringLiteral("parlen"), QIcon(QStringLiteral(":/icons/parlen.svg")))
                        .pixmap(QSize(56, 56), devicePixelRatioF()));
    logo->setFixedSize(56, 56);
    headerStack->addWidget(logo, 0, Qt::AlignHCenter);
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    auto* title = makeLabel(QStringLiteral("Parlen"), AppFont::font(26, QFont::Bold), header);
    names->addWidget(title, 0, Qt::AlignHCenter);
    auto* version = new ToneLabel(L(LocalizedString::version) + QLatin1Char(' ') + appVersion(), AppFont::font(12), 0.4, header);
    version->setObjectName(QStringLiteral("versionLabel"));
    names->addWidget(version, 0, Qt::AlignHCenter);
    headerStack->addLayout(names);
    m_update = new UpdateCheckButton(AppFont::font(12), false, header);
    headerStack->addWidget(m_update, 0, Qt::AlignHCenter);
    stack->addWidget(header, 0, Qt::AlignHCenter);
    stack->addSpacing(28);

    // ---- backups ----
    auto* backups = new QWidget(content);
    auto* backupRow = centredRow(backups, 12);
    m_export = new SymbolTextButton(L(LocalizedString::backupExport), QStringLiteral("export"), backups);
    m_export->setObjectName(QStringLiteral("exportBackupButton"));
    connect(m_export, &QPushButton::clicked, this, [] { SettingsExporter::shared().exportBackup(); });
    backupRow->addWidget(m_export);
    m_import = new SymbolTextButton(L(LocalizedString::backupImport), QStringLiteral("import"), backups);
    m_import->setObjectName(QStringLiteral("importBackupButton"));
    connect(m_import, &QPushButton::clicked, this, [] { SettingsExporter::shared().importBackup(); });
    backupRow->addWidget(m_import);
    stack->addWidget(backups, 0, Qt::AlignHCenter);
    stack->addSpacing(20);

    // ---- sharing the usage totals ----
    auto* sharing = new QWidget(content);
    auto* sharingRow = centredRow(sharing, 10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* sharingTitle = makeLabel(L(LocalizedString::communityStats), AppFont::font(12), sharing);
    texts->addWidget(sharingTitle);
    auto* description = new ToneLabel(L(LocalizedString::communityStatsDescription), AppFont::font(10), 0.4, sharing);
    texts->addWidget(description);
    sharingRow->addLayout(texts);
    m_switch = new ToggleSwitch(sharing);
    m_switch->setObjectName(QStringLiteral("communityStatsSwitch"));
    m_switch->setAccessibleName(L(LocalizedString::communityStats));
    m_switch->setChecked(AppState::shared().communityStatsEnabled());
    connect(m_switch, &QAbstractButton::clicked, this, [](bool on) { AppState::shared().setCommunityStatsEnabled(on); });
    connect(&AppState::shared(), &AppState::communityStatsEnabledChanged, this,
            [this] { m_switch->setChecked(AppState::shared().communityStatsEnabled()); });
    sharingRow->addWidget(m_switch, 0, Qt::AlignVCenter);
    stack->addWidget(sharing, 0, Qt::AlignHCenter);

    // ---- the community's totals, once there are any ----
    m_statistics = new QWidget(content);
    m_statistics->setObjectName(QStringLiteral("statisticsBox"));
    auto* statisticsStack = new QVBoxLayout(m_statistics);
    statisticsStack->setContentsMargins(0, 20, 0, 0);
    auto* box = new SettingsCard(m_statistics, 8);
    box->cardLayout()->setContentsMargins(16, 10, 16, 10);
    auto* items = new QHBoxLayout;
    items->setSpacing(24);
    m_words = new CommunityStatItem(QString(), L(LocalizedString::communityWords), box);
    m_words->setObjectName(QStringLiteral("communityWordsItem"));
    items->addWidget(m_words);
    m_hours = new CommunityStatItem(QString(), L(LocalizedString::communityHours), box);
    m_hours->setObjectName(QStringLiteral("communityHoursItem"));
    items->addWidget(m_hours);
    box->cardLayout()->addLayout(items);
    statisticsStack->addWidget(box, 0, Qt::AlignHCenter);
    stack->addWidget(m_statistics, 0, Qt::AlignHCenter);
    followCommunityTotals(m_statistics, m_words, m_hours);

    stack->addStretch(1);

    // ---- made with, contacts ----
    auto* footer = new QWidget(content);
    auto* footerStack = new QVBoxLayout(footer);
    footerStack->setContentsMargins(0, 0, 0, 24);
    footerStack->setSpacing(10);
    footerStack->addWidget(makeMadeWithLine(contacts, AppFont::font(12), QFont::Medium, 0.4, 10,
                                            AppColors::withAlpha(AppColors::red(), 0.7), footer), 0, Qt::AlignHCenter);
    m_contacts = makeContactRow(contacts, L(LocalizedString::productivityTraining), 6, footer);
    footerStack->addWidget(m_contacts, 0, Qt::AlignHCenter);
    stack->addWidget(footer, 0, Qt::AlignHCenter);
}

void AboutSettingsTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Each time the page comes into view; the totals follow when they arrive.
    fetchCommunityTotals();
}

} // namespace parlen
