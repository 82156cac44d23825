#include "ui/settings/DictationSettingsTab.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/LocalWhisperService.h"
#include "core/store/AppState.h"
#include "dictation/DictationError.h"
#include "input/HotKeyManager.h"
#include "input/VoiceActivationService.h"
#include "platform/GlobalKeyMonitor.h"
#include "ui/settings/DesktopShortcutsSection.h"
#include "ui/settings/SettingsWidgets.h"

#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QPainter>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <utility>

namespace parlen {

namespace {

// The green dot of a running listener.
class ListeningDot : public QWidget {
public:
    explicit ListeningDot(QWidget* parent) : QWidget(parent) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(AppColors::green());
        painter.drawEllipse(rect());
    }
};

// The caption and the whole row take clicks.
class DisclosureButton : public QAbstractButton {
public:
    explicit DisclosureButton(QWidget* parent) : QAbstractButton(parent)
    {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (hasFocus()) {
            QPainter painter(this);
            painter.setPen(AppColors::withAlpha(AppColors::accent(palette()), 0.6));
            painter.drawRect(rect().adjusted(1, 1, -2, -2));
        }
    }
};

QComboBox* makeKeyPicker(const QString& name)
{
    auto* picker = new QComboBox;
    picker->setObjectName(name);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return picker;
}

void fillPicker(QComboBox* picker, const QList<TriggerKey>& keys, TriggerKey selected)
{
    const QSignalBlocker blocker(picker);
    picker->clear();
    for (TriggerKey key : keys)
        picker->addItem(triggerKeyLocalizedName(key), static_cast<int>(key));
    // A selection the picker does not offer (both roles on one key) shows as none.
    picker->setCurrentIndex(picker->findData(static_cast<int>(selected)));
}

TriggerKey storedKey(const QString& raw, TriggerKey fallback)
{
    return triggerKeyFromRawValue(raw).value_or(fallback);
}

} // namespace

// ---- the page ----

QList<TriggerKey> DictationSettingsTab::offeredKeys(TriggerKey otherSelection, std::optional<TriggerKey> ownSelection,
                                                    const QList<TriggerKey>& boundByDesktop)
{
    QList<TriggerKey> keys = allTriggerKeys();
    keys.removeAll(otherSelection);
    // Holding a key the desktop acts on alone would open its menu as well.
    for (TriggerKey bound : boundByDesktop) {
        if (bound != ownSelection)
            keys.removeAll(bound);
    }
    // Most keyboards never report Fn to the system: offering it would set a
    // key that never triggers.
    if (ownSelection != TriggerKey::fn && !GlobalKeyMonitor::shared().hasFunctionKey())
        keys.removeAll(TriggerKey::fn);
    return keys;
}

DictationSettingsTab::DictationSettingsTab(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new SettingsPage(L(LocalizedString::tabDictation), 14, this);
    layout->addWidget(page);
    AppState& store = AppState::shared();

    auto* keys = new SettingsGroup(L(LocalizedString::triggerKeyTitle));
    m_dictationPicker = makeKeyPicker(QStringLiteral("dictationKeyPicker"));
    connect(m_dictationPicker, &QComboBox::activated, this, [this](int index) {
        chooseDictationKey(static_cast<TriggerKey>(m_dictationPicker->itemData(index).toInt()));
    });
    keys->addRow(new SettingsRow(L(LocalizedString::dictationLabel), m_dictationPicker));
    keys->addDivider();
    m_commandPicker = makeKeyPicker(QStringLiteral("commandKeyPicker"));
    connect(m_commandPicker, &QComboBox::activated, this, [this](int index) {
        chooseCommandKey(static_cast<TriggerKey>(m_commandPicker->itemData(index).toInt()));
    });
    keys->addRow(new SettingsRow(L(LocalizedString::commandsLabel), m_commandPicker));
    m_conflict = new QWidget;
    m_conflict->setObjectName(QStringLiteral("desktopConflictNote"));
    auto* conflictRow = new QHBoxLayout(m_conflict);
    conflictRow->setContentsMargins(16, 4, 16, 10);
    conflictRow->setSpacing(8);
    conflictRow->addWidget(new SymbolView(QStringLiteral("warning"), 12, AppColors::orange(), m_conflict), 0, Qt::AlignTop);
    m_conflictText = makeLabel(QString(), AppFont::font(12), m_conflict);
    m_conflictText->setObjectName(QStringLiteral("desktopConflictText"));
    m_conflictText->setWordWrap(true);
    conflictRow->addWidget(m_conflictText, 1);
    m_conflict->setVisible(false);
    keys->addRow(m_conflict);
    keys->addDivider();
    m_sound = new ToggleSwitch;
    m_sound->setObjectName(QStringLiteral("soundFeedbackSwitch"));
    m_sound->setChecked(store.soundFeedbackEnabled());
    connect(m_sound, &QAbstractButton::clicked, this, [](bool on) { AppState::shared().setSoundFeedbackEnabled(on); });
    connect(&store, &AppState::soundFeedbackEnabledChanged, this,
            [this] { m_sound->setChecked(AppState::shared().soundFeedbackEnabled()); });
    keys->addRow(new SettingsRow(L(LocalizedString::soundFeedback), m_sound));
    keys->addDivider();
    m_panel = new ToggleSwitch;
    m_panel->setObjectName(QStringLiteral("postDictationPanelSwitch"));
    m_panel->setChecked(store.postDictationPanelEnabled());
    connect(m_panel, &QAbstractButton::clicked, this, [](bool on) { AppState::shared().setPostDictationPanelEnabled(on); });
    connect(&store, &AppState::postDictationPanelEnabledChanged, this,
            [this] { m_panel->setChecked(AppState::shared().postDictationPanelEnabled()); });
    keys->addRow(new SettingsRow(L(LocalizedString::postDictationPanel), m_panel));
    page->addWidget(keys);

    m_desktopShortcuts = new DesktopShortcutsSection;
    page->addWidget(m_desktopShortcuts);

    m_voice = new VoiceActivationSection;
    page->addWidget(m_voice);

    loadKeys();
    // Keys changed elsewhere (by the monitor, or by this page through it) are
    // shown once the change is complete: the monitor stores both keys one
    // after the other.
    connect(&store, &AppState::triggerKeyChanged, this, &DictationSettingsTab::fillPickers, Qt::QueuedConnection);
    connect(&store, &AppState::commandTriggerKeyChanged, this, &DictationSettingsTab::fillPickers, Qt::QueuedConnection);
}

void DictationSettingsTab::loadKeys()
{
    const AppState& store = AppState::shared();
    const TriggerKey dictation = storedKey(store.triggerKey(), TriggerKey::rightCommand);
    const TriggerKey command = storedKey(store.commandTriggerKey(), TriggerKey::fn);
    const int changes = int(dictation != m_dictationKey) + int(command != m_commandKey);
    m_dictationKey = dictation;
    m_commandKey = command;
    fillPickers();
    for (int i = 0; i < changes; ++i)
        applyKeys();
}

void DictationSettingsTab::fillPickers()
{
    if (sender()) {
        const AppState& store = AppState::shared();
        m_dictationKey = storedKey(store.triggerKey(), m_dictationKey);
        m_commandKey = storedKey(store.commandTriggerKey(), m_commandKey);
    }
    m_boundByDesktop = triggerKeysBoundByDesktop();
    fillPicker(m_dictationPicker, offeredKeys(m_commandKey, m_dictationKey, m_boundByDesktop), m_dictationKey);
    fillPicker(m_commandPicker, offeredKeys(m_dictationKey, m_commandKey, m_boundByDesktop), m_commandKey);
    showConflict();
}

void DictationSettingsTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    fillPickers();
}

void DictationSettingsTab::showConflict()
{
    std::optional<TriggerKey> conflicting;
    for (TriggerKey key : { m_dictationKey, m_commandKey }) {
        if (!conflicting && m_boundByDesktop.contains(key))
            conflicting = key;
    }
    if (conflicting)
        m_conflictText->setText(L(LocalizedString::triggerKeyUsedByDesktop).arg(triggerKeyLocalizedName(*conflicting)));
    m_conflict->setVisible(conflicting.has_value());
}

void DictationSettingsTab::chooseDictationKey(TriggerKey key)
{
    if (key == m_dictationKey)
        return;
    // A key the desktop acts on alone is offered only while it is the one chosen.
    if (m_boundByDesktop.contains(std::exchange(m_dictationKey, key)))
        fillPicker(m_dictationPicker, offeredKeys(m_commandKey, m_dictationKey, m_boundByDesktop), m_dictationKey);
    fillPicker(m_commandPicker, offeredKeys(m_dictationKey, m_commandKey, m_boundByDesktop), m_commandKey);
    showConflict();
    applyKeys();
}

void DictationSettingsTab::chooseCommandKey(TriggerKey key)
{
    if (key == m_commandKey)
        return;
    if (m_boundByDesktop.contains(std::exchange(m_commandKey, key)))
        fillPicker(m_commandPicker, offeredKeys(m_dictationKey, m_commandKey, m_boundByDesktop), m_commandKey);
    fillPicker(m_dictationPicker, offeredKeys(m_commandKey, m_dictationKey, m_boundByDesktop), m_dictationKey);
    showConflict();
    applyKeys();
}

void DictationSettingsTab::applyKeys()
{
    HotKeyManager::shared().updateSettings(m_dictationKey, m_commandKey, AppState::shared().holdDelay());
}

// ---- the wake-phrase card ----

VoiceActivationSection::VoiceActivationSection(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new SettingsGroup(L(LocalizedString::voiceActivation), this);
    layout->addWidget(group);
    AppState& store = AppState::shared();

    auto* control = new QWidget;
    auto* controlRow = new QHBoxLayout(control);
    controlRow->setContentsMargins(0, 0, 0, 0);
    controlRow->setSpacing(8);
    m_listening = new QWidget(control);
    m_listening->setObjectName(QStringLiteral("listeningSign"));
    auto* listeningRow = new QHBoxLayout(m_listening);
    listeningRow->setContentsMargins(0, 0, 0, 0);
    listeningRow->setSpacing(8);
    listeningRow->addWidget(new ListeningDot(m_listening));
    listeningRow->addWidget(makeLabel(L(LocalizedString::voiceActivationListening), AppFont::font(12), m_listening,
                                      QPalette::PlaceholderText));
    controlRow->addWidget(m_listening);
    m_switch = new ToggleSwitch(control);
    m_switch->setObjectName(QStringLiteral("voiceActivationSwitch"));
    connect(m_switch, &QAbstractButton::clicked, this, [](bool on) {
        // Stored first: the listener refuses to start while the setting is off.
        AppState::shared().setVoiceActivationEnabled(on);
        if (on)
            VoiceActivationService::shared().startListening();
        else
            VoiceActivationService::shared().stopListening();
    });
    controlRow->addWidget(m_switch);
    m_switch->setAccessibleName(L(LocalizedString::voiceActivation));
    group->addRow(new SettingsRow(L(LocalizedString::voiceActivation), control));

    // The listener hears through the on-device engine: without a model the
    // switch says so instead of staying silently on.
    m_needsModel = new QWidget;
    m_needsModel->setObjectName(QStringLiteral("voiceNeedsModel"));
    auto* needsRow = new QHBoxLayout(m_needsModel);
    needsRow->setContentsMargins(16, 4, 16, 10);
    needsRow->setSpacing(8);
    needsRow->addWidget(new SymbolView(QStringLiteral("warning"), 12, AppColors::orange(), m_needsModel));
    QLabel* needsText = makeLabel(L(LocalizedString::voiceActivationNeedsModel), AppFont::font(12), m_needsModel);
    needsText->setWordWrap(true);
    needsRow->addWidget(needsText, 1);
    auto* download = new PrimaryButton(L(LocalizedString::errorDownloadModel), m_needsModel);
    download->setObjectName(QStringLiteral("voiceDownloadModelButton"));
    download->setAccessibleName(download->text());
    connect(download, &QPushButton::clicked, this, [] { ErrorRecoveryAction::downloadModel()(); });
    m_downloadModel = download;
    needsRow->addWidget(download);
    group->addRow(m_needsModel);

    m_divider = new SettingsDivider;
    group->addRow(m_divider);
    auto* disclosure = new DisclosureButton(nullptr);
    disclosure->setObjectName(QStringLiteral("voicePhrasesButton"));
    const QString caption = L(LocalizedString::voicePhrases);
    disclosure->setAccessibleName(caption);
    auto* disclosureRow = new QHBoxLayout(disclosure);
    disclosureRow->setContentsMargins(16, 10, 16, 10);
    disclosureRow->setSpacing(6);
    m_chevron = new SymbolView(QStringLiteral("chevron-right"), 11, QPalette::PlaceholderText, disclosure);
    disclosureRow->addWidget(m_chevron);
    disclosureRow->addWidget(makeLabel(caption, AppFont::font(12), disclosure));
    disclosureRow->addStretch(1);
    connect(disclosure, &QAbstractButton::clicked, this, [this] { setPhrasesExpanded(!m_expanded); });
    m_disclosure = disclosure;
    group->addRow(disclosure);

    m_phrases = new QWidget;
    m_phrases->setObjectName(QStringLiteral("voicePhrases"));
    auto* phraseColumn = new QVBoxLayout(m_phrases);
    phraseColumn->setContentsMargins(16, 8, 16, 10);
    phraseColumn->setSpacing(10);
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(10);
    struct PhraseSetting {
        Phrase phrase;
        LocalizedString label;
        QString (AppState::*read)() const;
        void (AppState::*write)(const QString&);
        void (AppState::*changed)();
    };
    const PhraseSetting settings[] {
        { Phrase::wake, LocalizedString::voiceActivationWakePhrase, &AppState::voiceActivationWakePhrase,
          &AppState::setVoiceActivationWakePhrase, &AppState::voiceActivationWakePhraseChanged },
        { Phrase::stop, LocalizedString::voiceActivationStopPhrase, &AppState::voiceActivationStopPhrase,
          &AppState::setVoiceActivationStopPhrase, &AppState::voiceActivationStopPhraseChanged },
        { Phrase::cancel, LocalizedString::voiceActivationCancelPhrase, &AppState::voiceActivationCancelPhrase,
          &AppState::setVoiceActivationCancelPhrase, &AppState::voiceActivationCancelPhraseChanged },
        { Phrase::copy, LocalizedString::postDictationVoiceCopyPhrase, &AppState::postDictationVoiceCopyPhrase,
          &AppState::setPostDictationVoiceCopyPhrase, &AppState::postDictationVoiceCopyPhraseChanged },
        { Phrase::remove, LocalizedString::postDictationVoiceDeletePhrase, &AppState::postDictationVoiceDeletePhrase,
          &AppState::setPostDictationVoiceDeletePhrase, &AppState::postDictationVoiceDeletePhraseChanged },
    };
    int place = 0;
    for (const PhraseSetting& setting : settings) {
        auto* cell = new QWidget(m_phrases);
        auto* cellColumn = new QVBoxLayout(cell);
        cellColumn->setContentsMargins(0, 0, 0, 0);
        cellColumn->setSpacing(4);
        const QString label = L(setting.label);
        cellColumn->addWidget(makeLabel(label, AppFont::caption(), cell, QPalette::PlaceholderText));
        auto* field = new QLineEdit(cell);
        field->setFont(AppFont::font(12));
        field->setAccessibleName(label);
        setFieldLook(field);
        field->setText((store.*setting.read)());
        // Exactly what is typed is stored, spaces and empty text included.
        connect(field, &QLineEdit::textEdited, this, [write = setting.write](const QString& text) { (AppState::shared().*write)(text); });
        connect(&store, setting.changed, field, [field, read = setting.read] {
            const QString text = (AppState::shared().*read)();
            if (field->text() != text)
                field->setText(text);
        });
        cellColumn->addWidget(field);
        grid->addWidget(cell, place / 2, place % 2);
        m_fields.emplace(setting.phrase, field);
        ++place;
    }
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    phraseColumn->addLayout(grid);
    auto* info = makeLabel(L(LocalizedString::voiceActivationInfo), AppFont::font(11), m_phrases, QPalette::PlaceholderText);
    info->setWordWrap(true);
    phraseColumn->addWidget(info);
    group->addRow(m_phrases);

    connect(&store, &AppState::voiceActivationEnabledChanged, this, &VoiceActivationSection::showState);
    connect(&VoiceActivationService::shared(), &VoiceActivationService::isListeningChanged, this,
            &VoiceActivationSection::showState);
    for (auto signal : { &LocalWhisperService::downloadedModelsChanged, &LocalWhisperService::downloadingModelChanged })
        connect(&LocalWhisperService::shared(), signal, this, &VoiceActivationSection::showState);
    showState();
}

void VoiceActivationSection::setPhrasesExpanded(bool expanded)
{
    m_expanded = expanded;
    showState();
}

void VoiceActivationSection::showState()
{
    const bool enabled = AppState::shared().voiceActivationEnabled();
    m_switch->setChecked(enabled);
    m_listening->setVisible(VoiceActivationService::shared().isListening());
    const LocalWhisperService& whisper = LocalWhisperService::shared();
    m_needsModel->setVisible(enabled && whisper.downloadedModels().isEmpty());
    m_downloadModel->setEnabled(!whisper.downloadingModel().has_value());
    m_divider->setVisible(enabled);
    m_disclosure->setVisible(enabled);
    m_phrases->setVisible(enabled && m_expanded);
    m_chevron->setIconName(m_expanded ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right"));
}

} // namespace parlen
