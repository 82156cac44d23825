#include "ui/settings/ApiSettingsTab.h"

#include "base/DebouncedSave.h"
#include "base/OwnThread.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/system/KeychainManager.h"
#include "platform/SettingsStore.h"
#include "processing/TextProcessor.h"
#include "transcription/OpenAIRealtimeProtocol.h"
#include "transcription/TranscriptionMode.h"
#include "transcription/soniox/SonioxProtocol.h"
#include "ui/settings/OfflineModelSection.h"
#include "ui/settings/SettingsTab.h"
#include "ui/settings/SettingsWidgets.h"

#include <QComboBox>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <array>

namespace parlen {

namespace {

const QString sonioxHelp = QStringLiteral("https://soniox.com");
const QString openaiHelp = QStringLiteral("https://platform.openai.com/api-keys");
const QString anthropicHelp = QStringLiteral("https://console.anthropic.com/settings/keys");

QComboBox* makePicker(const QString& name)
{
    auto* picker = new QComboBox;
    picker->setObjectName(name);
    picker->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    picker->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return picker;
}

// A text setting of the streaming services; an empty field means the default.
QLineEdit* makeSettingField(const QString& key, const QString& defaultValue, const QString& name)
{
    auto* field = new QLineEdit;
    field->setObjectName(name);
    field->setFixedWidth(220);
    field->setFont(AppFont::font(12));
    field->setPlaceholderText(defaultValue);
    setFieldLook(field);
    field->setText(SettingsStore::shared().string(key, QString()));
    QObject::connect(field, &QLineEdit::textEdited, field, [key](const QString& text) {
        if (text.trimmed().isEmpty())
            SettingsStore::shared().remove(key);
        else
            SettingsStore::shared().setValue(key, text.trimmed());
    });
    return field;
}

// A line in red below a row, telling what went wrong with it.
QLabel* makeErrorNote(const QString& text, const QString& name)
{
    QLabel* note = makeLabel(text, AppFont::caption(), nullptr);
    note->setObjectName(name);
    QPalette palette = note->palette();
    palette.setColor(QPalette::WindowText, AppColors::red());
    note->setPalette(palette);
    note->setContentsMargins(16, 0, 16, 8);
    return note;
}

QWidget* rows(std::initializer_list<QWidget*> widgets)
{
    auto* box = new QWidget;
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (QWidget* widget : widgets)
        column->addWidget(widget);
    return box;
}

} // namespace

struct ApiSettingsTab::KeyField {
    QString account;
    QString value;
    // What the keyring holds, as last read or written; nothing while that is not known (it would not be read).
    std::optional<QString> stored;
    // The rows that show this key (both OpenAI rows show one key), each with its notice below it.
    QList<ApiKeyRow*> rows;
    QList<QLabel*> notices;
    // Why the last change was not stored; empty once one was.
    QString notice;
    bool reading = true;
    // A write is with the keyring; `writeAgain`: the field changed once more since it began.
    bool writing = false;
    bool writeAgain = false;
    DebouncedSave save;

    KeyField(ApiSettingsTab* tab, const QString& keyAccount)
        : account(keyAccount), save(tab, [this, tab](bool, const DebouncedSave::ChangedIds&) { tab->writeKey(*this); })
    {
    }
};

ApiSettingsTab::ApiSettingsTab(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* page = new SettingsPage(settingsTabTitle(SettingsTab::api), 20, this);
    layout->addWidget(page);
    AppState& store = AppState::shared();
    if (store.transcriptionMode().isEmpty())
        store.setTranscriptionMode(transcriptionModeRawValue(TranscriptionMode::soniox));

    m_sonioxKey = std::make_unique<KeyField>(this, KeychainManager::sonioxAccount);
    m_openaiKey = std::make_unique<KeyField>(this, KeychainManager::openAIAccount);
    m_anthropicKey = std::make_unique<KeyField>(this, KeychainManager::anthropicAccount);
    // A key row in `group`, and below it the notice of a change the keyring did not take.
    auto keyRow = [this](SettingsGroup* group, KeyField& field, const QString& help, LocalizedString helpText,
                         const QString& name) {
        auto* row = new ApiKeyRow(L(LocalizedString::apiKeyTitle), help, L(helpText));
        row->setObjectName(name);
        row->setKey(field.value);
        // Nothing is typed over a key that is still being read.
        row->field()->setEnabled(!field.reading);
        field.rows.append(row);
        connect(row, &ApiKeyRow::keyEdited, this, [this, &field](const QString& key) { editKey(field, key); });
        QLabel* notice = makeErrorNote(QString(), name + QStringLiteral("Notice"));
        notice->setWordWrap(true);
        notice->setVisible(false);
        field.notices.append(notice);
        group->addRow(row);
        group->addRow(notice);
        return row;
    };

    // ---- speech recognition ----
    auto* speech = new SettingsGroup(L(LocalizedString::speechRecognition));
    m_mode = makePicker(QStringLiteral("modePicker"));
    for (TranscriptionMode mode : pickerTranscriptionModes())
        m_mode->addItem(L(*transcriptionModeLabelKey(mode)), transcriptionModeRawValue(mode));
    connect(m_mode, &QComboBox::activated, this,
            [this](int index) { AppState::shared().setTranscriptionMode(m_mode->itemData(index).toString()); });
    speech->addRow(new SettingsRow(L(LocalizedString::textProcessingService), m_mode));
    speech->addDivider();

    m_sonioxModel = makeSettingField(QLatin1String(soniox::modelKey), QLatin1String(soniox::defaultModel),
                                     QStringLiteral("sonioxModel"));
    m_sonioxAddress = makeSettingField(QLatin1String(soniox::baseURLKey), QLatin1String(soniox::defaultBaseURL),
                                       QStringLiteral("sonioxAddress"));
    m_sonioxAddressError = makeErrorNote(L(LocalizedString::serviceAddressInvalid), QStringLiteral("sonioxAddressError"));
    m_sonioxAddressError->setAlignment(Qt::AlignRight);
    auto showAddressError = [this] { m_sonioxAddressError->setVisible(!soniox::endpointURL().has_value()); };
    connect(m_sonioxAddress, &QLineEdit::textEdited, this, showAddressError);
    showAddressError();
    auto* sonioxAddressRow = new SettingsRow(L(LocalizedString::serviceAddress), m_sonioxAddress);
    m_sonioxSettings = rows({ new SettingsRow(L(LocalizedString::textProcessingModelLabel), m_sonioxModel), new SettingsDivider,
                              sonioxAddressRow, m_sonioxAddressError });
    speech->addRow(m_sonioxSettings);
    m_realtimeModel = makeSettingField(QLatin1String(openai_realtime::modelSettingKey),
                                       QLatin1String(openai_realtime::defaultModel), QStringLiteral("realtimeModel"));
    m_realtimeSettings = rows({ new SettingsRow(L(LocalizedString::textProcessingModelLabel), m_realtimeModel) });
    speech->addRow(m_realtimeSettings);
    speech->addDivider();
    m_sonioxRow = keyRow(speech, *m_sonioxKey, sonioxHelp, LocalizedString::transcriptionApiKeyLink, QStringLiteral("sonioxKey"));
    m_openaiSpeechRow =
        keyRow(speech, *m_openaiKey, openaiHelp, LocalizedString::openaiStylesApiKeyLink, QStringLiteral("openaiSpeechKey"));
    page->addWidget(speech);

    // ---- rewriting ----
    auto* rewriting = new SettingsGroup(L(LocalizedString::textProcessing));
    m_service = makePicker(QStringLiteral("servicePicker"));
    for (TextProcessingService service : { TextProcessingService::openai, TextProcessingService::claude })
        m_service->addItem(textProcessingServiceLabel(service), textProcessingServiceRawValue(service));
    connect(m_service, &QComboBox::activated, this, [this](int index) {
        selectTextProcessingService(*textProcessingServiceFromRawValue(m_service->itemData(index).toString()));
    });
    rewriting->addRow(new SettingsRow(L(LocalizedString::textProcessingService), m_service));
    rewriting->addDivider();
    m_model = makePicker(QStringLiteral("modelPicker"));
    connect(m_model, &QComboBox::activated, this,
            [this](int index) { AppState::shared().setTextProcessingModelId(m_model->itemData(index).toString()); });
    rewriting->addRow(new SettingsRow(L(LocalizedString::textProcessingModelLabel), m_model));
    rewriting->addDivider();
    m_openaiRewriteRow =
        keyRow(rewriting, *m_openaiKey, openaiHelp, LocalizedString::openaiStylesApiKeyLink, QStringLiteral("openaiRewriteKey"));
    m_anthropicRow =
        keyRow(rewriting, *m_anthropicKey, anthropicHelp, LocalizedString::anthropicApiKeyLink, QStringLiteral("anthropicKey"));
    auto* note = makeLabel(L(LocalizedString::sharesApiKey), AppFont::caption(), nullptr, QPalette::PlaceholderText);
    m_sharedNote = new SettingsRow(L(LocalizedString::apiKeyTitle), note);
    m_sharedNote->setObjectName(QStringLiteral("sharedKeyNote"));
    rewriting->addRow(m_sharedNote);
    page->addWidget(rewriting);

    m_offline = new OfflineModelSection;
    page->addWidget(m_offline);
    m_page = page;
    // The download's progress is at the foot of the page, below the fold of a
    // small screen: a download that starts brings its row into view.
    connect(&LocalWhisperService::shared(), &LocalWhisperService::downloadingModelChanged, this, &ApiSettingsTab::revealDownload);

    // Both OpenAI rows show one key and one "show" state.
    connect(m_openaiSpeechRow, &ApiKeyRow::showKeyToggled, m_openaiRewriteRow, &ApiKeyRow::setShowKey);
    connect(m_openaiRewriteRow, &ApiKeyRow::showKeyToggled, m_openaiSpeechRow, &ApiKeyRow::setShowKey);

    connect(&store, &AppState::transcriptionModeChanged, this, &ApiSettingsTab::showChoices);
    connect(&store, &AppState::textProcessingServiceChanged, this, &ApiSettingsTab::showChoices);
    connect(&store, &AppState::textProcessingModelIdChanged, this, &ApiSettingsTab::showChoices);
    showChoices();
    readKeys();
}

void ApiSettingsTab::readKeys()
{
    // Off the interface thread: a locked keyring asks the user to unlock it, and the page (and the window it is
    // in) is shown meanwhile.
    for (KeyField* field : { m_sonioxKey.get(), m_openaiKey.get(), m_anthropicKey.get() }) {
        auto* reading = new QFutureWatcher<KeychainManager::LoadResult>(this);
        connect(reading, &QFutureWatcherBase::finished, this, [this, field, reading] {
            reading->deleteLater();
            keyRead(*field, reading->result());
        });
        reading->setFuture(QtConcurrent::run(
            &workerPool(), [account = field->account] { return KeychainManager::shared().loadResult(account); }));
    }
}

void ApiSettingsTab::keyRead(KeyField& field, const KeychainManager::LoadResult& result)
{
    field.reading = false;
    if (result.found())
        field.stored = result.key;
    else if (result.status == SecretStatus::notFound)
        field.stored = QString();
    showStored(field);
    for (ApiKeyRow* row : std::as_const(field.rows))
        row->field()->setEnabled(true);
}

void ApiSettingsTab::showStored(KeyField& field)
{
    field.value = field.stored.value_or(QString());
    // A key the keyring would not give is not shown as missing: it is still there, behind the lock.
    const bool unread = !field.stored.has_value();
    for (ApiKeyRow* row : std::as_const(field.rows)) {
        row->setKey(field.value);
        row->field()->setPlaceholderText(unread ? L(LocalizedString::apiKeyLocked) : QString());
        row->field()->setToolTip(unread ? L(LocalizedString::apiKeyLocked) : QString());
    }
}

void ApiSettingsTab::writeKey(KeyField& field)
{
    // One write of a key at a time, so that an older text never lands after a newer one.
    if (field.writing) {
        field.writeAgain = true;
        return;
    }
    field.writing = true;
    storeKey(field.account, field.value); // runs on by itself
}

QCoro::Task<> ApiSettingsTab::storeKey(QString account, QString value)
{
    QPointer<ApiSettingsTab> self(this);
    // An emptied field removes the key: no service is then sent an empty one.
    // A named task: GCC 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<bool> writing = value.isEmpty() ? KeychainManager::removeAwaited(account)
                                                : KeychainManager::saveAwaited(account, value);
    const bool written = co_await std::move(writing);
    if (self)
        keyWritten(fieldOf(account), value, written);
}

void ApiSettingsTab::keyWritten(KeyField& field, const QString& value, bool written)
{
    field.writing = false;
    const QString key = value.trimmed(); // as the keyring keeps it
    if (written) {
        field.stored = key;
        field.notice.clear();
    } else {
        field.notice = KeychainManager::keyProblem(key).value_or(L(LocalizedString::apiKeyNotChanged));
    }
    if (field.writeAgain) {
        // What was typed meanwhile is the key now.
        field.writeAgain = false;
        showNotices(field);
        writeKey(field);
        return;
    }
    if (!written && field.value == value && !field.save.isPending()) {
        // The field goes back to what the keyring still holds, and says why: a key shown there that is not
        // stored would be lost at the next start without a word.
        showStored(field);
    }
    showNotices(field);
}

ApiSettingsTab::KeyField& ApiSettingsTab::fieldOf(const QString& account) const
{
    if (account == m_sonioxKey->account)
        return *m_sonioxKey;
    return account == m_openaiKey->account ? *m_openaiKey : *m_anthropicKey;
}

void ApiSettingsTab::showNotices(const KeyField& field)
{
    for (qsizetype i = 0; i < field.rows.size(); ++i) {
        field.notices.at(i)->setText(field.notice);
        field.notices.at(i)->setVisible(!field.notice.isEmpty() && !field.rows.at(i)->isHidden());
    }
}

bool ApiSettingsTab::readingKeys() const
{
    return m_sonioxKey->reading || m_openaiKey->reading || m_anthropicKey->reading;
}

bool ApiSettingsTab::writingKeys() const
{
    return std::ranges::any_of(std::array { m_sonioxKey.get(), m_openaiKey.get(), m_anthropicKey.get() },
                               [](const KeyField* field) { return field->writing || field->save.isPending(); });
}

ApiSettingsTab::~ApiSettingsTab()
{
    // The page goes (the program quits): what was typed since the last write is handed to a write that outlives
    // the page, behind the writes already under way. The interface does not wait for it; the quit does, as long
    // as it waits for the keyring.
    for (KeyField* field : { m_sonioxKey.get(), m_openaiKey.get(), m_anthropicKey.get() }) {
        if (!field->save.isPending() && !field->writeAgain)
            continue;
        field->save.cancel();
        KeychainManager::handOver(field->account, field->value);
    }
}

void ApiSettingsTab::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Opened for a running download (the card's button opens this page):
    // once the page is laid out, its progress row is shown.
    QMetaObject::invokeMethod(this, &ApiSettingsTab::revealDownload, Qt::QueuedConnection);
}

void ApiSettingsTab::revealDownload()
{
    const std::optional<WhisperModelSize> downloading = LocalWhisperService::shared().downloadingModel();
    if (!downloading || !isVisible())
        return;
    m_page->scrollArea()->ensureWidgetVisible(m_offline->modelRow(*downloading), 0, 12);
}

void ApiSettingsTab::flushKeys()
{
    for (KeyField* field : { m_sonioxKey.get(), m_openaiKey.get(), m_anthropicKey.get() })
        field->save.flush();
}

ApiKeyRow* ApiSettingsTab::transcriptionKeyRow() const
{
    return m_sonioxRow->isVisibleTo(this) ? m_sonioxRow : m_openaiSpeechRow;
}

ApiKeyRow* ApiSettingsTab::rewritingKeyRow() const
{
    if (m_openaiRewriteRow->isVisibleTo(this))
        return m_openaiRewriteRow;
    return m_anthropicRow->isVisibleTo(this) ? m_anthropicRow : nullptr;
}

QWidget* ApiSettingsTab::sharedKeyNote() const
{
    return m_sharedNote;
}

void ApiSettingsTab::editKey(KeyField& field, const QString& key)
{
    field.value = key;
    // The other row of the same key shows it too. Typed over a key that could
    // not be read, what is typed is the key now.
    for (ApiKeyRow* row : std::as_const(field.rows)) {
        row->setKey(key);
        row->field()->setPlaceholderText(QString());
        row->field()->setToolTip(QString());
    }
    field.save.schedule(false, std::nullopt);
}

void ApiSettingsTab::showChoices()
{
    const AppState& store = AppState::shared();
    const QString storedMode = store.transcriptionMode();
    // A stored text that names no mode reads as Soniox; "standard" has no item.
    const TranscriptionMode mode = transcriptionModeFromSetting(storedMode);
    const bool realtime = mode == TranscriptionMode::openaiRealtime;
    {
        const QSignalBlocker blocker(m_mode);
        m_mode->setCurrentIndex(m_mode->findData(transcriptionModeRawValue(mode)));
    }
    const bool sonioxMode = mode == TranscriptionMode::soniox;
    m_sonioxSettings->setVisible(sonioxMode);
    m_realtimeSettings->setVisible(realtime);
    m_sonioxRow->setVisible(sonioxMode);
    m_openaiSpeechRow->setVisible(!sonioxMode);

    const TextProcessingService service = textProcessingServiceFromSetting(store.textProcessingService());
    {
        const QSignalBlocker blocker(m_service);
        m_service->setCurrentIndex(m_service->findData(textProcessingServiceRawValue(service)));
    }
    {
        const QSignalBlocker blocker(m_model);
        m_model->clear();
        for (TextProcessingModel model : textProcessingModels(service))
            m_model->addItem(textProcessingModelDisplayName(model), textProcessingModelRawValue(model));
        const TextProcessingModel shown = textProcessingModelForDisplay(store.textProcessingModelId());
        m_model->setCurrentIndex(m_model->findData(textProcessingModelRawValue(shown)));
    }
    const bool shared = realtime && service == TextProcessingService::openai;
    m_openaiRewriteRow->setVisible(service == TextProcessingService::openai && !shared);
    m_anthropicRow->setVisible(service == TextProcessingService::claude);
    m_sharedNote->setVisible(shared);
    for (const KeyField* field : { m_sonioxKey.get(), m_openaiKey.get(), m_anthropicKey.get() })
        showNotices(*field);
}

} // namespace parlen
