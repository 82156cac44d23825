#include "ui/library/LibraryEditors.h"

#include "ui/library/LibraryEditing.h"
#include "ui/library/LibraryList.h"
#include "ui/settings/EditableText.h"
#include "ui/settings/SettingsWidgets.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/sync/EditClock.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

namespace parlen {

namespace {

// A box of the text-background colour with a hairline border and 10 px corners.
class FieldBox : public QWidget {
public:
    explicit FieldBox(QWidget* parent)
        : QWidget(parent)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 10, 10);
        painter.fillPath(path, palette().color(QPalette::Base));
        painter.setPen(QPen(AppColors::separator(palette()), 0.5));
        painter.drawPath(path);
    }
};

// A variable chip: the placeholder in small monospaced type on a faint accent plate.
class VariableChip : public QAbstractButton {
public:
    VariableChip(const QString& text, QWidget* parent)
        : QAbstractButton(parent)
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPixelSize(10);
        setFont(font);
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        return QSize(metrics.horizontalAdvance(text()) + 8, metrics.height() + 4);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(rect(), 4, 4);
        painter.fillPath(path, AppColors::withAlpha(AppColors::accent(palette()), underMouse() ? 0.2 : 0.1));
        if (hasFocus()) {
            painter.setPen(QPen(AppColors::accent(palette()), 1.5));
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4, 4);
        }
        painter.setPen(AppColors::accent(palette()));
        painter.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

LibraryEditorDialog::LibraryEditorDialog(const QString& title, const QString& saveLabel, QSize size, QWidget* parent)
    : QDialog(parent)
{
    setWindowTitle(title);
    setFixedSize(size);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 12, 12);
    header->addWidget(makeLabel(title, AppFont::font(13, QFont::DemiBold), this));
    header->addStretch();
    auto* close = new SymbolButton(QStringLiteral("clear"), 18, QPalette::PlaceholderText, this);
    close->setAccessibleName(L(LocalizedString::close));
    close->setToolTip(L(LocalizedString::close));
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(new SettingsDivider(0, 0, this));

    m_fields = new QVBoxLayout;
    m_fields->setContentsMargins(16, 16, 16, 16);
    m_fields->setSpacing(16);
    column->addLayout(m_fields, 1);
    column->addWidget(new SettingsDivider(0, 0, this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    auto* cancel = new QPushButton(L(LocalizedString::cancel), this);
    cancel->setAutoDefault(false);
    m_cancel = cancel;
    connect(m_cancel, &QAbstractButton::clicked, this, &QDialog::reject);
    footer->addWidget(m_cancel);
    footer->addStretch();
    m_save = new PrimaryButton(saveLabel, this);
    m_save->setAutoDefault(false);
    m_save->setMinimumWidth(std::max(60 + 32, m_save->sizeHint().width()));
    connect(m_save, &QAbstractButton::clicked, this, [this] {
        if (canSave())
            save();
    });
    footer->addWidget(m_save);
    column->addLayout(footer);

    auto* cancelKey = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Escape), this);
    connect(cancelKey, &QShortcut::activated, this, &QDialog::reject);
    for (const QKeySequence& keys : { QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter) }) {
        auto* saveKey = new QShortcut(keys, this);
        connect(saveKey, &QShortcut::activated, m_save, &QAbstractButton::click);
    }
}

QAbstractButton* LibraryEditorDialog::saveButton() const
{
    return m_save;
}

QLineEdit* LibraryEditorDialog::plainField(const QString& placeholder, QWidget* parent)
{
    auto* field = new EditableTextField(placeholder, parent);
    field->setFrame(false);
    QPalette clear = field->palette();
    clear.setColor(QPalette::Base, Qt::transparent);
    field->setPalette(clear);
    return field;
}

QWidget* LibraryEditorDialog::fieldBox(const QString& icon, QWidget* field)
{
    auto* box = new FieldBox(this);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    if (!icon.isEmpty()) {
        (void)libraryIcon(icon);
        row->addWidget(new SymbolView(icon, 14, QPalette::PlaceholderText, box));
    }
    row->addWidget(field, 1);
    return box;
}

QWidget* LibraryEditorDialog::sectionTitle(const QString& text, bool secondary)
{
    return makeLabel(text, AppFont::font(12, secondary ? QFont::Normal : QFont::Medium), this,
                     secondary ? QPalette::PlaceholderText : QPalette::WindowText);
}

void LibraryEditorDialog::showEvent(QShowEvent* event)
{
    // The fields are made by each editor after the frame's buttons: Tab
    // goes through them first and ends on Cancel and Save, as they read.
    QWidget* last = m_save->previousInFocusChain();
    for (QWidget* widget = m_save->nextInFocusChain(); widget != m_cancel && widget != this; widget = widget->nextInFocusChain())
        if (widget->focusPolicy() != Qt::NoFocus)
            last = widget;
    if (last != m_save && last != m_cancel) {
        setTabOrder(last, m_cancel);
        setTabOrder(m_cancel, m_save);
    }
    QDialog::showEvent(event);
}

void LibraryEditorDialog::watchSubmit(QLineEdit* field)
{
    connect(field, &QLineEdit::returnPressed, this, &LibraryEditorDialog::submit);
    connect(field, &QLineEdit::textChanged, this, &LibraryEditorDialog::updateSaveEnabled);
}

void LibraryEditorDialog::updateSaveEnabled()
{
    m_save->setEnabled(canSave());
}

void LibraryEditorDialog::submit()
{
    if (canSave())
        save();
}

// ---- dictionary entry ----

DictionaryEntryEditor::DictionaryEntryEditor(std::optional<DictionaryEntry> entry, QWidget* parent)
    : LibraryEditorDialog(L(entry ? LocalizedString::editWord : LocalizedString::addWord), L(LocalizedString::save),
                          QSize(380, 320), parent)
    , m_entry(std::move(entry))
{
    m_word = plainField(L(LocalizedString::exampleWord), this);
    m_note = plainField(L(LocalizedString::exampleNote), this);
    m_word->setAccessibleName(L(LocalizedString::wordLabel));
    m_note->setAccessibleName(L(LocalizedString::noteOptional));
    if (m_entry) {
        m_word->setText(m_entry->word);
        m_note->setText(m_entry->note);
    }
    auto section = [this](QWidget* title, QWidget* box) {
        auto* block = new QVBoxLayout;
        block->setSpacing(8);
        block->addWidget(title);
        block->addWidget(box);
        fields()->addLayout(block);
    };
    section(sectionTitle(L(LocalizedString::wordLabel)), fieldBox(QStringLiteral("textformat"), m_word));
    section(sectionTitle(L(LocalizedString::noteOptional)), fieldBox(QStringLiteral("note"), m_note));
    auto* hint = makeLabel(L(LocalizedString::dictionaryHint), AppFont::caption(), this);
    hint->setWordWrap(true);
    QPalette tertiary = hint->palette();
    tertiary.setColor(QPalette::WindowText, AppColors::tertiaryLabel(tertiary));
    hint->setPalette(tertiary);
    fields()->addWidget(hint);
    fields()->addStretch();
    watchSubmit(m_word);
    watchSubmit(m_note);
    updateSaveEnabled();
    m_word->setFocus();
}

bool DictionaryEntryEditor::canSave() const
{
    return !trimmedBlanks(m_word->text()).isEmpty();
}

void DictionaryEntryEditor::save()
{
    const QDateTime now = editTime();
    AppState& store = AppState::shared();
    if (m_entry) {
        store.updateDictionaryEntry(
            editedDictionaryEntry(m_entry->id, m_word->text(), m_note->text(), m_entry->isEnabled, now));
    } else {
        store.addDictionaryEntry(editedDictionaryEntry(QUuid::createUuid(), m_word->text(), m_note->text(), true, now));
    }
    accept();
}

// ---- text expansion ----

TextExpansionEditor::TextExpansionEditor(std::optional<TextExpansion> expansion, QWidget* parent)
    : LibraryEditorDialog(L(expansion ? LocalizedString::editReplacement : LocalizedString::addReplacement),
                          L(expansion ? LocalizedString::save : LocalizedString::add), QSize(400, 450), parent)
    , m_expansion(std::move(expansion))
{
    m_trigger = plainField(L(LocalizedString::triggerPhraseExample), this);
    m_trigger->setAccessibleName(L(LocalizedString::triggerPhrase));
    m_note = plainField(QString(), this);
    m_note->setAccessibleName(L(LocalizedString::noteOptional));
    m_expanded = new TextEditor(this);
    m_expanded->setAccessibleName(L(LocalizedString::insertedText));
    m_expanded->setFrameShape(QFrame::NoFrame);
    m_expanded->setFixedHeight(70 - 2);
    if (m_expansion) {
        m_trigger->setText(m_expansion->triggerPhrase);
        m_expanded->setText(m_expansion->expandedText);
        m_note->setText(m_expansion->note);
    }

    auto* trigger = new QVBoxLayout;
    trigger->setSpacing(8);
    trigger->addWidget(sectionTitle(L(LocalizedString::triggerPhrase)));
    trigger->addWidget(fieldBox(QStringLiteral("text-cursor"), m_trigger));
    fields()->addLayout(trigger);

    auto* arrowLine = new QHBoxLayout;
    arrowLine->setSpacing(6);
    (void)libraryIcon(QStringLiteral("arrow-down"));
    arrowLine->addWidget(new SymbolView(QStringLiteral("arrow-down"), 11, QPalette::PlaceholderText, this));
    arrowLine->addWidget(makeLabel(L(LocalizedString::willBeReplacedWith), AppFont::caption(), this,
                                   QPalette::PlaceholderText));
    arrowLine->addStretch();
    fields()->addLayout(arrowLine);

    auto* expanded = new QVBoxLayout;
    expanded->setSpacing(8);
    expanded->addWidget(sectionTitle(L(LocalizedString::insertedText)));
    auto* editorBox = new FieldBox(this);
    auto* editorLayout = new QVBoxLayout(editorBox);
    editorLayout->setContentsMargins(6, 1, 6, 1);
    editorLayout->addWidget(m_expanded);
    expanded->addWidget(editorBox);
    auto* chips = new QHBoxLayout;
    chips->setSpacing(6);
    auto* hint = makeLabel(L(LocalizedString::variablesHint), AppFont::caption(), this);
    QPalette tertiary = hint->palette();
    tertiary.setColor(QPalette::WindowText, AppColors::tertiaryLabel(tertiary));
    hint->setPalette(tertiary);
    chips->addWidget(hint);
    for (LocalizedString key : { LocalizedString::varDateLong, LocalizedString::varTime }) {
        auto* chip = new VariableChip(L(key), this);
        m_chips.append(chip);
        const QString variable = L(key);
        connect(chip, &QAbstractButton::clicked, this, [this, variable] { insertVariable(variable); });
        chips->addWidget(chip);
    }
    chips->addStretch();
    expanded->addLayout(chips);
    fields()->addLayout(expanded);

    auto* note = new QVBoxLayout;
    note->setSpacing(8);
    note->addWidget(sectionTitle(L(LocalizedString::noteOptional), true));
    note->addWidget(fieldBox(QStringLiteral("note"), m_note));
    fields()->addLayout(note);
    fields()->addStretch();

    // Tab goes down the form as it reads: trigger, text (and its variables), note.
    QWidget* previous = m_trigger;
    for (QWidget* next : std::initializer_list<QWidget*> { m_expanded })
        setTabOrder(std::exchange(previous, next), next);
    for (QAbstractButton* chip : m_chips)
        setTabOrder(std::exchange(previous, chip), chip);
    setTabOrder(previous, m_note);

    watchSubmit(m_trigger);
    watchSubmit(m_note);
    connect(m_expanded, &QPlainTextEdit::textChanged, this, &TextExpansionEditor::updateSaveEnabled);
    updateSaveEnabled();
    m_trigger->setFocus();
}

void TextExpansionEditor::insertVariable(const QString& variable)
{
    m_expanded->setText(m_expanded->text() + variable);
    updateSaveEnabled();
}

bool TextExpansionEditor::canSave() const
{
    return !m_trigger->text().trimmed().isEmpty() && !m_expanded->text().isEmpty();
}

void TextExpansionEditor::save()
{
    const QDateTime now = editTime();
    AppState& store = AppState::shared();
    if (m_expansion) {
        store.updateTextExpansion(editedTextExpansion(m_expansion->id, m_trigger->text(), m_expanded->text(),
                                                      m_note->text(), m_expansion->isEnabled, now));
    } else {
        store.addTextExpansion(editedTextExpansion(QUuid::createUuid(), m_trigger->text(), m_expanded->text(),
                                                   m_note->text(), true, now));
    }
    accept();
}

} // namespace parlen

namespace parlen {

// ---- preset ----

PresetEditor::PresetEditor(std::optional<Preset> preset, QWidget* parent)
    : LibraryEditorDialog(L(preset ? LocalizedString::editPreset : LocalizedString::addPreset), L(LocalizedString::save),
                          QSize(500, 580), parent)
    , m_preset(std::move(preset))
{
    m_name = plainField(L(LocalizedString::presetName), this);
    m_name->setAccessibleName(L(LocalizedString::presetName));
    m_shortName = plainField(L(LocalizedString::styleShortcut), this);
    m_shortName->setAccessibleName(L(LocalizedString::styleShortcut));
    m_description = plainField(L(LocalizedString::styleDescription), this);
    m_description->setAccessibleName(L(LocalizedString::presetDescription));
    m_prompt = new TextEditor(this);
    m_prompt->setAccessibleName(L(LocalizedString::presetSystemPrompt));
    m_prompt->setFrameShape(QFrame::NoFrame);
    m_prompt->setFixedHeight(120 - 2);
    if (m_preset) {
        m_name->setText(m_preset->name);
        m_shortName->setText(m_preset->shortName);
        m_description->setText(m_preset->description);
        m_prompt->setText(m_preset->systemPrompt);
    }
    // The short name never holds more than 12 characters for longer than one change.
    connect(m_shortName, &QLineEdit::textEdited, this, [this](const QString& text) {
        const QString limited = firstCharacters(text, Preset::shortNameLength);
        if (limited != text)
            m_shortName->setText(limited);
    });

    auto section = [this](const QString& title, QWidget* control) {
        auto* block = new QVBoxLayout;
        block->setSpacing(8);
        block->addWidget(sectionTitle(title));
        block->addWidget(control);
        fields()->addLayout(block);
    };
    fields()->setSpacing(20);
    section(L(LocalizedString::presetName), fieldBox(QStringLiteral("textformat"), m_name));
    QWidget* shortBox = fieldBox(QStringLiteral("sparkles"), m_shortName);
    shortBox->setFixedWidth(200);
    section(L(LocalizedString::styleShortcut), shortBox);
    section(L(LocalizedString::presetDescription), fieldBox(QStringLiteral("note"), m_description));
    auto* promptBox = new FieldBox(this);
    auto* promptLayout = new QVBoxLayout(promptBox);
    promptLayout->setContentsMargins(6, 1, 6, 1);
    promptLayout->addWidget(m_prompt);
    section(L(LocalizedString::presetSystemPrompt), promptBox);
    auto* hint = makeLabel(L(LocalizedString::presetEmptyPromptHint), AppFont::caption(), this);
    hint->setWordWrap(true);
    QPalette tertiary = hint->palette();
    tertiary.setColor(QPalette::WindowText, AppColors::tertiaryLabel(tertiary));
    hint->setPalette(tertiary);
    fields()->addWidget(hint);
    fields()->addStretch();

    for (QLineEdit* field : { m_name, m_shortName, m_description })
        watchSubmit(field);
    updateSaveEnabled();
    m_name->setFocus();
}

bool PresetEditor::canSave() const
{
    return !m_name->text().isEmpty();
}

void PresetEditor::save()
{
    const Preset preset = editedPreset(m_preset, m_name->text(), m_shortName->text(), m_description->text(), m_prompt->text(),
                                       editTime());
    if (m_preset)
        AppState::shared().updatePreset(preset);
    else
        AppState::shared().addPreset(preset);
    accept();
}

} // namespace parlen
