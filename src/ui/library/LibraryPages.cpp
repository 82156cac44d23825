#include "ui/library/LibraryPages.h"

#include "platform/ApplicationWorkspace.h"

#include "ui/library/LibraryEditors.h"
#include "ui/library/LibraryList.h"
#include "ui/library/RuleEditors.h"
#include "ui/settings/SettingsWidgets.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "processing/AppContextService.h"
#include "core/sync/EditClock.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace parlen {

namespace {

class SearchBox : public QWidget {
public:
    explicit SearchBox(QWidget* parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 8, 8);
        painter.fillPath(path, palette().color(QPalette::Base));
        painter.setPen(QPen(AppColors::separator(palette()), 0.5));
        painter.drawPath(path);
    }
};

// The centred column of an empty list: the symbol, the title and the text
// (left in `text` for the caller to colour); the caller adds what follows.
QVBoxLayout* emptyStateLayout(QWidget* empty, const QString& icon, const QString& title, const QString& description,
                              QLabel** text = nullptr)
{
    auto* layout = new QVBoxLayout(empty);
    layout->setSpacing(16);
    layout->addStretch();
    layout->addWidget(new SymbolView(icon, 48, QPalette::PlaceholderText, empty), 0, Qt::AlignHCenter);
    auto* titleLabel = makeLabel(title, AppFont::font(13, QFont::DemiBold), empty);
    titleLabel->setAlignment(Qt::AlignCenter);
    layout->addWidget(titleLabel);
    auto* descriptionLabel = makeLabel(description, AppFont::body(), empty, QPalette::PlaceholderText);
    descriptionLabel->setAlignment(Qt::AlignCenter);
    descriptionLabel->setWordWrap(true);
    layout->addWidget(descriptionLabel);
    if (text)
        *text = descriptionLabel;
    return layout;
}

} // namespace

LibraryPage::LibraryPage(const Texts& texts, QWidget* parent)
    : QWidget(parent)
{
    (void)libraryIcon(QStringLiteral("plus"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 24, 24, 24);
    header->setSpacing(12);
    header->addWidget(makeLabel(L(texts.title), AppFont::font(28, QFont::Bold), this));
    header->addStretch();
    auto* searchBox = new SearchBox(this);
    auto* search = new QHBoxLayout(searchBox);
    search->setContentsMargins(8, 6, 8, 6);
    search->setSpacing(6);
    search->addWidget(new SymbolView(QStringLiteral("search"), 12, QPalette::PlaceholderText, searchBox));
    m_search = new QLineEdit(searchBox);
    m_search->setFrame(false);
    m_search->setFixedWidth(150);
    m_search->setPlaceholderText(L(LocalizedString::searchPlaceholder));
    m_search->setAccessibleName(L(LocalizedString::searchPlaceholder));
    QPalette clear = m_search->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    m_search->setPalette(clear);
    search->addWidget(m_search);
    header->addWidget(searchBox);
    m_add = new PrimaryButton(L(texts.add), this);
    m_add->setIcon(tintedPixmap(libraryIcon(QStringLiteral("plus")), QSize(12, 12), Qt::white, devicePixelRatioF()));
    connect(m_add, &QAbstractButton::clicked, this, [this] { openAddEditor(); });
    header->addWidget(m_add);
    outer->addLayout(header);
    outer->addWidget(new SettingsDivider(0, 0, this));

    m_body = new QStackedWidget(this);
    m_empty = new QWidget(m_body);
    QVBoxLayout* empty = emptyStateLayout(m_empty, texts.emptyIcon, L(texts.emptyTitle), L(texts.emptyDescription));
    auto* emptyAdd = new PrimaryButton(L(texts.add), m_empty);
    connect(emptyAdd, &QAbstractButton::clicked, this, [this] { openAddEditor(); });
    empty->addWidget(emptyAdd, 0, Qt::AlignHCenter);
    empty->addStretch();
    m_list = new LibraryListView(m_body);
    m_list->setContentsMargins(12, 8, 12, 8);
    m_list->setEditText(L(texts.add == LocalizedString::addWord ? LocalizedString::editWord : LocalizedString::editReplacement));
    m_body->addWidget(m_empty);
    m_body->addWidget(m_list);
    outer->addWidget(m_body, 1);

    connect(m_search, &QLineEdit::textChanged, this, &LibraryPage::refresh);
    // The list makes rows for a long collection a batch at a time, as it is scrolled.
    connect(m_list->libraryModel(), &LibraryListModel::moreRowsWanted, this, &LibraryPage::refresh);
    connect(m_list, &LibraryListView::editRequested, this, [this](int row) { openEditEditor(row); });
    connect(m_list, &LibraryListView::toggled, this, [this](int row, bool on) { toggle(row, on); });
    connect(m_list, &LibraryListView::deleteConfirmed, this, [this](int row) { remove(row); });
    connect(m_list, &LibraryListView::moveRequested, this, [this](int source, int destination) {
        // Reordering needs the whole list in sight: a drop while searching changes nothing.
        if (m_search->text().isEmpty())
            move(source, destination);
    });
}

QString LibraryPage::searchText() const
{
    return m_search->text();
}

void LibraryPage::setSearchText(const QString& text)
{
    m_search->setText(text);
}

QWidget* LibraryPage::emptyState() const
{
    return m_body->currentWidget() == m_empty ? m_empty : nullptr;
}

QDialog* LibraryPage::editor() const
{
    return m_editor;
}

void LibraryPage::refresh()
{
    if (isCollectionEmpty()) {
        m_body->setCurrentWidget(m_empty);
        m_list->setRows({});
        return;
    }
    m_body->setCurrentWidget(m_list);
    fillList(m_list);
}

void LibraryPage::openEditor(QDialog* editor)
{
    if (m_editor)
        m_editor->close();
    m_editor = editor;
    editor->setWindowModality(Qt::WindowModal);
    editor->open();
}

// ---- dictionary ----

DictionarySettingsTab::DictionarySettingsTab(QWidget* parent)
    : LibraryPage({ LocalizedString::dictionaryTitle, LocalizedString::addWord, LocalizedString::noDictionaryEntries,
                    LocalizedString::dictionaryEmptyDescription, QStringLiteral("book") },
                  parent)
{
    connect(&AppState::shared(), &AppState::dictionaryChanged, this, &DictionarySettingsTab::refresh);
    refresh();
}

QList<DictionaryEntry> DictionarySettingsTab::filteredEntries() const
{
    return filteredDictionary(AppState::shared().dictionary(), searchText());
}

std::optional<DictionaryEntry> DictionarySettingsTab::listedEntry(int listedRow) const
{
    // The entry is copied out and the listed copy let go before the store is
    // changed: a copy still sharing the store's list would make it copy the
    // whole list on the change.
    const QList<DictionaryEntry> listed = filteredEntries();
    if (listedRow < 0 || listedRow >= listed.size())
        return std::nullopt;
    return listed[listedRow];
}

bool DictionarySettingsTab::isCollectionEmpty() const
{
    return AppState::shared().dictionary().isEmpty();
}

namespace {

// The same text, quickly when both share the same characters (as a row and
// the item it was made from do).
bool sameText(const QString& a, const QString& b)
{
    return (a.size() == b.size() && a.constData() == b.constData()) || a == b;
}

// Follows `items` with the rows `rowOf` makes; `shows` tells without making one
// whether a row shows an item as it is.
template <typename Item, typename RowOf, typename Shows>
void followList(LibraryListView* list, const QList<Item>& items, RowOf rowOf, Shows shows)
{
    list->followItems(
        items.size(), [&](qsizetype i, const LibraryRow& row) { return shows(row, items[i]); },
        [&](qsizetype i) { return rowOf(items[i]); });
}

LibraryRow dictionaryRow(const DictionaryEntry& entry)
{
    return { entry.id, entry.word, {}, entry.note, entry.isEnabled, false };
}

bool showsEntry(const LibraryRow& row, const DictionaryEntry& entry)
{
    return row.id == entry.id && sameText(row.title, entry.word) && sameText(row.note, entry.note)
        && row.isEnabled == entry.isEnabled;
}

LibraryRow expansionRow(const TextExpansion& expansion)
{
    return { expansion.id, expansion.triggerPhrase, expansion.expandedText, expansion.note, expansion.isEnabled, true };
}

bool showsExpansion(const LibraryRow& row, const TextExpansion& expansion)
{
    return row.id == expansion.id && sameText(row.title, expansion.triggerPhrase)
        && sameText(row.detail, expansion.expandedText) && sameText(row.note, expansion.note)
        && row.isEnabled == expansion.isEnabled;
}

} // namespace

void DictionarySettingsTab::fillList(LibraryListView* list) const
{
    // Without a search the store's own list is followed (no copy of it is kept).
    if (searchText().isEmpty())
        followList(list, AppState::shared().dictionary(), dictionaryRow, showsEntry);
    else
        followList(list, filteredEntries(), dictionaryRow, showsEntry);
}

void DictionarySettingsTab::openAddEditor()
{
    openEditor(new DictionaryEntryEditor(std::nullopt, this));
}

void DictionarySettingsTab::openEditEditor(int listedRow)
{
    if (auto entry = listedEntry(listedRow))
        openEditor(new DictionaryEntryEditor(std::move(*entry), this));
}

void DictionarySettingsTab::toggle(int listedRow, bool enabled)
{
    std::optional<DictionaryEntry> entry = listedEntry(listedRow);
    if (!entry)
        return;
    entry->isEnabled = enabled;
    entry->modifiedAt = editTime();
    AppState::shared().updateDictionaryEntry(*entry);
}

void DictionarySettingsTab::remove(int listedRow)
{
    if (const auto entry = listedEntry(listedRow))
        AppState::shared().deleteDictionaryEntry(*entry);
}

void DictionarySettingsTab::move(int source, int destination)
{
    AppState& store = AppState::shared();
    store.setDictionary(movedByOffsets(store.dictionary(), { source }, destination));
    store.saveDictionary(false);
}

// ---- text expansions ----

TextExpansionSettingsTab::TextExpansionSettingsTab(QWidget* parent)
    : LibraryPage({ LocalizedString::textExpansionTitle, LocalizedString::addTextExpansion,
                    LocalizedString::noTextExpansions, LocalizedString::expansionEmptyDescription,
                    QStringLiteral("text-plus") },
                  parent)
{
    connect(&AppState::shared(), &AppState::textExpansionsChanged, this, &TextExpansionSettingsTab::refresh);
    refresh();
}

QList<TextExpansion> TextExpansionSettingsTab::filteredExpansions() const
{
    return parlen::filteredExpansions(AppState::shared().textExpansions(), searchText());
}

std::optional<TextExpansion> TextExpansionSettingsTab::listedExpansion(int listedRow) const
{
    // Copied out, the listed copy let go before the store changes (see listedEntry).
    const QList<TextExpansion> listed = filteredExpansions();
    if (listedRow < 0 || listedRow >= listed.size())
        return std::nullopt;
    return listed[listedRow];
}

bool TextExpansionSettingsTab::isCollectionEmpty() const
{
    return AppState::shared().textExpansions().isEmpty();
}

void TextExpansionSettingsTab::fillList(LibraryListView* list) const
{
    if (searchText().isEmpty())
        followList(list, AppState::shared().textExpansions(), expansionRow, showsExpansion);
    else
        followList(list, filteredExpansions(), expansionRow, showsExpansion);
}

void TextExpansionSettingsTab::openAddEditor()
{
    openEditor(new TextExpansionEditor(std::nullopt, this));
}

void TextExpansionSettingsTab::openEditEditor(int listedRow)
{
    if (auto expansion = listedExpansion(listedRow))
        openEditor(new TextExpansionEditor(std::move(*expansion), this));
}

void TextExpansionSettingsTab::toggle(int listedRow, bool enabled)
{
    std::optional<TextExpansion> expansion = listedExpansion(listedRow);
    if (!expansion)
        return;
    expansion->isEnabled = enabled;
    expansion->modifiedAt = editTime();
    AppState::shared().updateTextExpansion(*expansion);
}

void TextExpansionSettingsTab::remove(int listedRow)
{
    if (const auto expansion = listedExpansion(listedRow))
        AppState::shared().deleteTextExpansion(*expansion);
}

void TextExpansionSettingsTab::move(int source, int destination)
{
    AppState& store = AppState::shared();
    store.setTextExpansions(movedByOffsets(store.textExpansions(), { source }, destination));
    store.saveTextExpansions(false);
}

} // namespace parlen

namespace parlen {

// ---- presets ----

PresetsSettingsTab::PresetsSettingsTab(QWidget* parent)
    : QWidget(parent)
{
    (void)libraryIcon(QStringLiteral("plus"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 24, 24, 24);
    header->addWidget(makeLabel(L(LocalizedString::presetsTitle), AppFont::font(28, QFont::Bold), this));
    header->addStretch();
    const QPixmap plus = tintedPixmap(libraryIcon(QStringLiteral("plus")), QSize(12, 12), Qt::white, devicePixelRatioF());
    m_add = new PrimaryButton(L(LocalizedString::addPreset), this);
    m_add->setIcon(plus);
    connect(m_add, &QAbstractButton::clicked, this, [this] { openEditor(new PresetEditor(std::nullopt, this)); });
    header->addWidget(m_add);
    m_addRule = new PrimaryButton(L(LocalizedString::addContextualRule), this);
    m_addRule->setIcon(plus);
    auto* addMenu = new QMenu(m_addRule);
    QAction* addWeb = addMenu->addAction(L(LocalizedString::addWebRule), this, [this] { openWebRuleEditor(std::nullopt); });
    QAction* addApp = addMenu->addAction(L(LocalizedString::addAppRule), this, [this] { openAppRuleEditor(std::nullopt); });
    // The symbols take the text colour of the appearance in force when the menu opens.
    auto tintMenu = [this, addMenu, addWeb, addApp] {
        const QColor text = AppColors::label(addMenu->palette());
        addWeb->setIcon(tintedPixmap(libraryIcon(QStringLiteral("globe")), QSize(16, 16), text, devicePixelRatioF()));
        addApp->setIcon(tintedPixmap(libraryIcon(QStringLiteral("app-badge")), QSize(16, 16), text, devicePixelRatioF()));
    };
    tintMenu();
    connect(addMenu, &QMenu::aboutToShow, this, tintMenu);
    m_addRule->setMenu(addMenu);
    m_addRule->hide();
    header->addWidget(m_addRule);
    outer->addLayout(header);

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(24, 12, 24, 12);
    m_subTabs = new SegmentedControl(this);
    m_subTabs->addSegment(L(LocalizedString::presetsTitle), int(PresetSubTab::presets));
    m_subTabs->addSegment(L(LocalizedString::appContextPresets), int(PresetSubTab::contextual));
    m_subTabs->setFixedWidth(280);
    m_subTabs->setValue(int(PresetSubTab::presets));
    connect(m_subTabs, &SegmentedControl::valueChosen, this,
            [this](const QVariant& value) { selectSubTab(PresetSubTab(value.toInt())); });
    bar->addWidget(m_subTabs);
    bar->addStretch();
    outer->addLayout(bar);
    outer->addWidget(new SettingsDivider(0, 0, this));

    m_content = new QStackedWidget(this);
    m_list = new LibraryListView(m_content);
    m_list->setClickSelects(true);
    m_list->setEditText(L(LocalizedString::editPreset));
    m_content->addWidget(m_list);
    outer->addWidget(m_content, 1);

    AppState& store = AppState::shared();
    auto presetAt = [](int row) -> std::optional<Preset> {
        const QList<Preset>& presets = AppState::shared().presets();
        if (row < 0 || row >= presets.size())
            return std::nullopt;
        return presets[row];
    };
    connect(m_list, &LibraryListView::selectRequested, this, [presetAt](int row) {
        if (const auto preset = presetAt(row))
            AppState::shared().selectPreset(*preset, true);
    });
    connect(m_list, &LibraryListView::editRequested, this, [this, presetAt](int row) {
        if (const auto preset = presetAt(row))
            openEditor(new PresetEditor(*preset, this));
    });
    connect(m_list, &LibraryListView::duplicateRequested, this, [presetAt](int row) {
        if (const auto preset = presetAt(row))
            AppState::shared().duplicatePreset(*preset);
    });
    connect(m_list, &LibraryListView::deleteConfirmed, this, [presetAt](int row) {
        if (const auto preset = presetAt(row))
            AppState::shared().deletePreset(*preset);
    });
    connect(m_list, &LibraryListView::toggled, this, [presetAt](int row, bool enabled) {
        if (const auto preset = presetAt(row))
            AppState::shared().setPresetEnabled(*preset, enabled);
    });
    connect(m_list, &LibraryListView::moveRequested, this, [](int source, int destination) {
        AppState& s = AppState::shared();
        s.setPresets(movedByOffsets(s.presets(), { source }, destination));
        s.savePresets(true);
    });
    connect(&store, &AppState::presetsChanged, this, &PresetsSettingsTab::refresh);
    connect(&store, &AppState::selectedPresetChanged, this, &PresetsSettingsTab::refresh);
    refresh();
}

QDialog* PresetsSettingsTab::editor() const
{
    return m_editor;
}

void PresetsSettingsTab::selectSubTab(PresetSubTab tab)
{
    m_subTab = tab;
    m_subTabs->setValue(int(tab));
    const bool rules = tab == PresetSubTab::contextual;
    if (rules && !m_rules)
        buildRules();
    m_add->setVisible(!rules);
    m_addRule->setVisible(rules);
    m_content->setCurrentWidget(rules ? m_rulesPage : static_cast<QWidget*>(m_list));
}

void PresetsSettingsTab::refresh()
{
    const AppState& store = AppState::shared();
    const std::optional<QUuid> selected = store.selectedPreset() ? std::optional<QUuid>(store.selectedPreset()->id)
                                                                 : std::nullopt;
    QList<LibraryRow> rows;
    const QList<Preset>& presets = store.presets();
    for (int i = 0; i < presets.size(); ++i) {
        const Preset& preset = presets[i];
        LibraryRow row;
        row.id = preset.id;
        row.title = preset.name;
        row.note = preset.description;
        row.isEnabled = preset.isEnabled;
        row.strikeWhenDisabled = true;
        row.disabledInSecondary = true;
        row.label = preset.isEnabled ? presetShortcutLabel(i) : QString();
        row.locked = preset.isTranscriptionPreset();
        row.selected = selected == preset.id;
        // Built-in presets cannot be changed, only duplicated into one of the user's own.
        row.canEdit = !preset.isDefault;
        row.canDuplicate = true;
        rows.append(row);
    }
    m_list->setRows(rows);
    // Rule rows show their preset's name.
    if (m_ruleList)
        refreshRules();
}

void PresetsSettingsTab::openEditor(QDialog* editor)
{
    if (m_editor)
        m_editor->close();
    m_editor = editor;
    editor->setWindowModality(Qt::WindowModal);
    editor->open();
}

// ---- contextual rules ----

namespace {

// A rule's row index is its place in the list: the website rules come first.
struct RuleAt {
    std::optional<WebPresetRule> web;
    std::optional<AppPresetRule> app;
};

RuleAt ruleAt(int row)
{
    const AppContextService& service = AppContextService::shared();
    const QList<WebPresetRule>& web = service.webRules();
    if (row >= 0 && row < web.size())
        return { web[row], std::nullopt };
    const int appRow = row - int(web.size());
    if (appRow >= 0 && appRow < service.rules().size())
        return { std::nullopt, service.rules()[appRow] };
    return {};
}

// The full name of the preset with `id`, enabled or not; "?" when there is none.
QString presetNameOf(const QUuid& id)
{
    for (const Preset& preset : AppState::shared().presets()) {
        if (preset.id == id)
            return preset.name;
    }
    return QStringLiteral("?");
}

LibraryRow ruleRow(const QUuid& id, const QString& name, const QUuid& presetId, bool isEnabled, bool isWeb)
{
    LibraryRow row;
    row.id = id;
    row.title = name;
    row.note = presetNameOf(presetId);
    row.noteArrow = true;
    row.isEnabled = isEnabled;
    row.disabledInSecondary = true;
    row.badge = L(isWeb ? LocalizedString::webLabel : LocalizedString::appLabel);
    row.confirmDelete = false;
    row.group = isWeb ? 0 : 1;
    return row;
}

} // namespace

void PresetsSettingsTab::buildRules()
{
    (void)libraryIcon(QStringLiteral("app-checkmark"));
    m_rules = new QStackedWidget(m_content);
    m_ruleList = new LibraryListView(m_rules);
    // A click on a rule's text does nothing: the pencil edits it.
    m_ruleList->setClickSelects(true);
    m_rulesEmpty = new QWidget(m_rules);
    QLabel* hint = nullptr;
    QVBoxLayout* empty = emptyStateLayout(m_rulesEmpty, QStringLiteral("app-checkmark"), L(LocalizedString::noContextRules),
                                          L(LocalizedString::addContextRuleHint), &hint);
    QPalette tertiary = hint->palette();
    tertiary.setColor(QPalette::WindowText, AppColors::tertiaryLabel(tertiary));
    hint->setPalette(tertiary);
    empty->setContentsMargins(40, 20, 40, 20);
    empty->addStretch();
    m_rules->addWidget(m_ruleList);
    m_rules->addWidget(m_rulesEmpty);
    // Where the desktop does not say which application is in front, the
    // rules cannot apply: the page says why.
    m_rulesPage = new QWidget(m_content);
    auto* rulesLayout = new QVBoxLayout(m_rulesPage);
    rulesLayout->setContentsMargins(0, 0, 0, 0);
    m_focusUnknown = new QLabel(L(LocalizedString::appContextFocusUnknown), m_rulesPage);
    m_focusUnknown->setTextFormat(Qt::PlainText);
    m_focusUnknown->setWordWrap(true);
    m_focusUnknown->setContentsMargins(24, 12, 24, 12);
    m_focusUnknown->setVisible(!ApplicationWorkspace::shared().isAvailable());
    rulesLayout->addWidget(m_focusUnknown);
    rulesLayout->addWidget(m_rules, 1);
    m_content->addWidget(m_rulesPage);

    connect(m_ruleList, &LibraryListView::editRequested, this, [this](int row) {
        const RuleAt rule = ruleAt(row);
        if (rule.web)
            openWebRuleEditor(rule.web);
        else if (rule.app)
            openAppRuleEditor(rule.app);
    });
    connect(m_ruleList, &LibraryListView::toggled, this, [](int row, bool enabled) {
        const RuleAt rule = ruleAt(row);
        if (rule.web)
            setRuleEnabled(*rule.web, enabled);
        else if (rule.app)
            setRuleEnabled(*rule.app, enabled);
    });
    connect(m_ruleList, &LibraryListView::deleteConfirmed, this, [](int row) {
        const RuleAt rule = ruleAt(row);
        if (rule.web)
            AppContextService::shared().deleteWebRule(*rule.web);
        else if (rule.app)
            AppContextService::shared().deleteAppRule(*rule.app);
    });
    connect(m_ruleList, &LibraryListView::moveRequested, this, [](int source, int destination) {
        // The list keeps a drop within the dragged row's group.
        const int webCount = int(AppContextService::shared().webRules().size());
        if (source < webCount)
            moveWebRules({ source }, std::min(destination, webCount));
        else
            moveAppRules({ source - webCount }, std::max(destination - webCount, 0));
    });
    AppContextService& service = AppContextService::shared();
    connect(&service, &AppContextService::rulesChanged, this, &PresetsSettingsTab::refreshRules);
    connect(&service, &AppContextService::webRulesChanged, this, &PresetsSettingsTab::refreshRules);
    refreshRules();
}

void PresetsSettingsTab::refreshRules()
{
    const AppContextService& service = AppContextService::shared();
    QList<LibraryRow> rows;
    for (const WebPresetRule& rule : service.webRules())
        rows.append(ruleRow(rule.id, rule.displayName, rule.presetId, rule.isEnabled, true));
    for (const AppPresetRule& rule : service.rules())
        rows.append(ruleRow(rule.id, rule.appName, rule.presetId, rule.isEnabled, false));
    m_ruleList->setRows(rows);
    m_rules->setCurrentWidget(rows.isEmpty() ? m_rulesEmpty : static_cast<QWidget*>(m_ruleList));
}

QWidget* PresetsSettingsTab::rulesEmptyState() const
{
    return m_rules && m_rules->currentWidget() == m_rulesEmpty ? m_rulesEmpty : nullptr;
}

void PresetsSettingsTab::openAppRuleEditor(std::optional<AppPresetRule> rule)
{
    openEditor(new AppRuleEditorView(std::move(rule), AppContextService::shared(), this));
}

void PresetsSettingsTab::openWebRuleEditor(std::optional<WebPresetRule> rule)
{
    openEditor(new WebRuleEditorView(std::move(rule), AppContextService::shared(), this));
}

void PresetsSettingsTab::moveWebRules(const QSet<int>& sources, int destination)
{
    AppContextService& service = AppContextService::shared();
    service.setWebRules(movedByOffsets(service.webRules(), sources, destination));
    service.saveWebRules(false);
}

void PresetsSettingsTab::moveAppRules(const QSet<int>& sources, int destination)
{
    AppContextService& service = AppContextService::shared();
    service.setRules(movedByOffsets(service.rules(), sources, destination));
    service.saveAppRules(false);
}

void PresetsSettingsTab::setRuleEnabled(AppPresetRule rule, bool enabled)
{
    rule.isEnabled = enabled;
    rule.modifiedAt = editTime();
    AppContextService::shared().updateAppRule(rule);
}

void PresetsSettingsTab::setRuleEnabled(WebPresetRule rule, bool enabled)
{
    rule.isEnabled = enabled;
    rule.modifiedAt = editTime();
    AppContextService::shared().updateWebRule(rule);
}

} // namespace parlen
