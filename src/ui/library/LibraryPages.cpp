#include "ui/library/LibraryPages.h"

#include "ui/library/LibraryEditors.h"
#include "ui/library/LibraryList.h"
#include "ui/settings/SettingsWidgets.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLineEdit>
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
    auto* empty = new QVBoxLayout(m_empty);
    empty->setSpacing(16);
    empty->addStretch();
    empty->addWidget(new SymbolView(texts.emptyIcon, 48, QPalette::PlaceholderText, m_empty), 0, Qt::AlignHCenter);
    auto* emptyTitle = makeLabel(L(texts.emptyTitle), AppFont::font(13, QFont::DemiBold), m_empty);
    emptyTitle->setAlignment(Qt::AlignCenter);
    empty->addWidget(emptyTitle);
    auto* emptyText = makeLabel(L(texts.emptyDescription), AppFont::body(), m_empty, QPalette::PlaceholderText);
    emptyText->setAlignment(Qt::AlignCenter);
    emptyText->setWordWrap(true);
    empty->addWidget(emptyText);
    auto* emptyAdd = new PrimaryButton(L(texts.add), m_empty);
    connect(emptyAdd, &QAbstractButton::clicked, this, [this] { openAddEditor(); });
    empty->addWidget(emptyAdd, 0, Qt::AlignHCenter);
    empty->addStretch();
    m_list = new LibraryListView(m_body);
    m_list->setContentsMargins(12, 8, 12, 8);
    m_body->addWidget(m_empty);
    m_body->addWidget(m_list);
    outer->addWidget(m_body, 1);

    connect(m_search, &QLineEdit::textChanged, this, &LibraryPage::refresh);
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
    m_list->setRows(listedRows());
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

bool DictionarySettingsTab::isCollectionEmpty() const
{
    return AppState::shared().dictionary().isEmpty();
}

QList<LibraryRow> DictionarySettingsTab::listedRows() const
{
    QList<LibraryRow> rows;
    for (const DictionaryEntry& entry : filteredEntries())
        rows.append({ entry.id, entry.word, {}, entry.note, entry.isEnabled, false });
    return rows;
}

void DictionarySettingsTab::openAddEditor()
{
    openEditor(new DictionaryEntryEditor(std::nullopt, this));
}

void DictionarySettingsTab::openEditEditor(int listedRow)
{
    const QList<DictionaryEntry> listed = filteredEntries();
    if (listedRow >= 0 && listedRow < listed.size())
        openEditor(new DictionaryEntryEditor(listed[listedRow], this));
}

void DictionarySettingsTab::toggle(int listedRow, bool enabled)
{
    const QList<DictionaryEntry> listed = filteredEntries();
    if (listedRow < 0 || listedRow >= listed.size())
        return;
    DictionaryEntry entry = listed[listedRow];
    entry.isEnabled = enabled;
    entry.modifiedAt = Clock::shared().now();
    AppState::shared().updateDictionaryEntry(entry);
}

void DictionarySettingsTab::remove(int listedRow)
{
    const QList<DictionaryEntry> listed = filteredEntries();
    if (listedRow >= 0 && listedRow < listed.size())
        AppState::shared().deleteDictionaryEntry(listed[listedRow]);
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

bool TextExpansionSettingsTab::isCollectionEmpty() const
{
    return AppState::shared().textExpansions().isEmpty();
}

QList<LibraryRow> TextExpansionSettingsTab::listedRows() const
{
    QList<LibraryRow> rows;
    for (const TextExpansion& expansion : filteredExpansions())
        rows.append({ expansion.id, expansion.triggerPhrase, expansion.expandedText, expansion.note,
                      expansion.isEnabled, true });
    return rows;
}

void TextExpansionSettingsTab::openAddEditor()
{
    openEditor(new TextExpansionEditor(std::nullopt, this));
}

void TextExpansionSettingsTab::openEditEditor(int listedRow)
{
    const QList<TextExpansion> listed = filteredExpansions();
    if (listedRow >= 0 && listedRow < listed.size())
        openEditor(new TextExpansionEditor(listed[listedRow], this));
}

void TextExpansionSettingsTab::toggle(int listedRow, bool enabled)
{
    const QList<TextExpansion> listed = filteredExpansions();
    if (listedRow < 0 || listedRow >= listed.size())
        return;
    TextExpansion expansion = listed[listedRow];
    expansion.isEnabled = enabled;
    expansion.modifiedAt = Clock::shared().now();
    AppState::shared().updateTextExpansion(expansion);
}

void TextExpansionSettingsTab::remove(int listedRow)
{
    const QList<TextExpansion> listed = filteredExpansions();
    if (listedRow >= 0 && listedRow < listed.size())
        AppState::shared().deleteTextExpansion(listed[listedRow]);
}

void TextExpansionSettingsTab::move(int source, int destination)
{
    AppState& store = AppState::shared();
    store.setTextExpansions(movedByOffsets(store.textExpansions(), { source }, destination));
    store.saveTextExpansions(false);
}

} // namespace parlen
