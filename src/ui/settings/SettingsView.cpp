#include "ui/settings/SettingsView.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/PermissionStatus.h"
#include "core/store/AppState.h"
#include "platform/SettingsStore.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsSearch.h"
#include "ui/settings/SettingsSidebar.h"
#include "ui/settings/SettingsWidgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>

namespace parlen {

namespace {
// The hairline between the sidebar and the page.
class VerticalSeparator : public QWidget {
public:
    explicit VerticalSeparator(QWidget* parent) : QWidget(parent) { setFixedWidth(1); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), AppColors::separator(palette()));
    }
};

QList<SettingsTab> listedTabs()
{
    return { SettingsTab::general, SettingsTab::dictation,     SettingsTab::shortcuts, SettingsTab::presets,
             SettingsTab::dictionary, SettingsTab::textExpansion, SettingsTab::history, SettingsTab::api };
}
} // namespace

SettingsView::SettingsTab SettingsView::storedTab()
{
    return settingsTabFromRawValue(SettingsStore::shared().string(selectedTabKey, QString())).value_or(SettingsTab::general);
}

SettingsView::SettingsView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("settingsView"));
    setMinimumSize(minimumFrameSize);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // ---- sidebar ----
    auto* sidebar = new QWidget(this);
    sidebar->setObjectName(QStringLiteral("settingsSidebar"));
    sidebar->setFixedWidth(220);
    sidebar->setBackgroundRole(QPalette::Window);
    sidebar->setAutoFillBackground(true);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 12);
    header->setSpacing(8);
    auto* logo = new QLabel(sidebar);
    logo->setPixmap(QIcon::fromTheme(QStringLiteral("parlen"), QIcon(QStringLiteral(":/icons/parlen.svg")))
                        .pixmap(QSize(17, 17), devicePixelRatioF()));
    logo->setFixedSize(17, 17);
    header->addWidget(logo);
    header->addWidget(makeLabel(QStringLiteral("Parlen"), AppFont::title(), sidebar));
    header->addStretch(1);
    column->addLayout(header);

    auto* searchBox = new QHBoxLayout;
    searchBox->setContentsMargins(12, 0, 12, 12);
    m_search = new SettingsSearchField(sidebar);
    searchBox->addWidget(m_search);
    column->addLayout(searchBox);

    auto* scroll = new QScrollArea(sidebar);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setFocusPolicy(Qt::NoFocus); // Tab goes to the controls inside, the area follows
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->viewport()->setBackgroundRole(QPalette::Window);
    auto* list = new QWidget(scroll);
    auto* entries = new QVBoxLayout(list);
    entries->setContentsMargins(12, 0, 12, 0);
    entries->setSpacing(2);
    for (SettingsTab tab : allSettingsTabs) {
        auto* item = new SidebarItem(settingsTabIconName(tab), settingsTabTitle(tab), sidebar);
        item->setObjectName(QStringLiteral("sidebarItem_") + settingsTabRawValue(tab));
        connect(item, &QAbstractButton::clicked, this, [this, tab] { selectTab(tab); });
        m_items.emplace(tab, item);
        if (tab != SettingsTab::about)
            entries->addWidget(item);
    }
    m_noResults = makeLabel(QString(), AppFont::font(12), list, QPalette::PlaceholderText);
    m_noResults->setContentsMargins(12, 8, 12, 8);
    m_noResults->hide();
    entries->addWidget(m_noResults);
    entries->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);

    auto* foot = new QVBoxLayout;
    foot->setContentsMargins(12, 0, 12, 16);
    foot->addWidget(m_items.at(SettingsTab::about));
    column->addLayout(foot);
    layout->addWidget(sidebar);

    layout->addWidget(new VerticalSeparator(this));

    // ---- content ----
    auto* content = new QWidget(this);
    content->setObjectName(QStringLiteral("settingsContent"));
    content->setBackgroundRole(QPalette::Window);
    content->setAutoFillBackground(true);
    m_contentLayout = new QVBoxLayout(content);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content, 1);

    connect(m_search, &SettingsSearchField::textChanged, this, &SettingsView::applySearch);
    auto* find = new QShortcut(QKeySequence::Find, this);
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, [this] {
        m_search->lineEdit()->setFocus(Qt::ShortcutFocusReason);
        m_search->lineEdit()->selectAll();
    });
    // Escape clears a search; it never closes the window. Without a search
    // it is left to the controls that use it (an open list, a key recorder).
    auto* clear = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    clear->setContext(Qt::WindowShortcut);
    clear->setEnabled(false);
    connect(m_search, &SettingsSearchField::textChanged, clear, [clear](const QString& text) { clear->setEnabled(!text.isEmpty()); });
    connect(clear, &QShortcut::activated, this, [this] { m_search->setText(QString()); });
    // The language changes from a control of the page itself: the page is
    // made again once that control's handler has finished.
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this,
            &SettingsView::applyLanguage, Qt::QueuedConnection);
    // Colours some controls took from the palette when they were made follow
    // a new appearance only when the page is made again (after the
    // choosing control's own handler, as for the language).
    connect(&AppState::shared(), &AppState::appearanceModeChanged, this, [this] {
        if (m_page)
            buildPage();
    }, Qt::QueuedConnection);

    applyLanguage();
    m_currentTab = storedTab();
    m_items.at(m_currentTab)->setSelected(true);
    buildPage();
}

void SettingsView::showStoredTab()
{
    selectTab(storedTab());
}

void SettingsView::selectTab(SettingsTab tab)
{
    SettingsStore::shared().setValue(selectedTabKey, settingsTabRawValue(tab));
    if (tab == m_currentTab && m_page)
        return;
    m_currentTab = tab;
    for (const auto& [itemTab, item] : m_items)
        item->setSelected(itemTab == tab);
    buildPage();
}

void SettingsView::buildPage()
{
    if (m_page) {
        m_page->hide();
        m_page->deleteLater();
    }
    m_page = makeSettingsPage(m_currentTab);
    m_page->setParent(m_contentLayout->parentWidget());
    m_contentLayout->addWidget(m_page);
    m_page->show();
}

QString SettingsView::searchText() const
{
    return m_search->text();
}

void SettingsView::setSearchText(const QString& text)
{
    m_search->setText(text);
}

void SettingsView::applySearch()
{
    const QString text = m_search->text();
    // A new search reads the pages as they are now.
    if (text.isEmpty())
        m_pageTexts.clear();
    else if (m_pageTexts.empty())
        readPageTexts();
    const QList<SettingsTab> listed = filteredTabs(listedTabs(), text, m_pageTexts);
    for (SettingsTab tab : listedTabs())
        m_items.at(tab)->setVisible(listed.contains(tab));
    const bool aboutListed = !filteredTabs({ SettingsTab::about }, text, m_pageTexts).isEmpty();
    m_items.at(SettingsTab::about)->setVisible(aboutListed);
    // About sits at the foot, apart from the list: a search that finds only
    // About has found something.
    m_noResults->setVisible(!text.isEmpty() && listed.isEmpty() && !aboutListed);
}

void SettingsView::readPageTexts()
{
    for (SettingsTab tab : allSettingsTabs)
        m_pageTexts[tab] = tab == m_currentTab && m_page ? shownTexts(m_page) : pageTexts(tab);
}

void SettingsView::applyLanguage()
{
    for (const auto& [tab, item] : m_items)
        item->setTitle(settingsTabTitle(tab));
    m_search->setPlaceholder(L(LocalizedString::searchPlaceholder));
    m_noResults->setText(L(LocalizedString::noResults));
    m_pageTexts.clear();
    if (m_page)
        buildPage();
    applySearch();
}

void SettingsView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // A search left from the last time the window was open is stale.
    if (!event->spontaneous())
        m_search->setText(QString());
    showStoredTab();
    PermissionStatus::shared().checkPermissions();
    // The window opens with the search field unfocused: the keyboard starts
    // on the selected page's entry (no caret blinking in a window the user
    // did not type into, which would also wake the program twice a second).
    if (!event->spontaneous()) {
        QWidget* focused = window()->focusWidget();
        if (!focused || focused == m_search->lineEdit())
            m_items.at(m_currentTab)->setFocus(Qt::OtherFocusReason);
    }
    if (m_centred || event->spontaneous())
        return;
    // Centred in the screen's free area when it first shows; where the user
    // moves it afterwards is left alone.
    m_centred = true;
    QWidget* frame = window();
    QScreen* screen = frame->screen() ? frame->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    fitWindowToScreen(frame, screen);
}

} // namespace parlen
