#include "ui/settings/SyncAccountDialog.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "platform/SecretStore.h"
#include "platform/SettingsStore.h"
#include "platform/WebDavCloudDatabase.h"
#include "sync/CloudSyncService.h"
#include "sync/SyncAccount.h"
#include "sync/SyncKeyTransfer.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace parlen {

namespace {

QLabel* wrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    return label;
}

QString textForServerError(const CloudError& error)
{
    switch (error.kind) {
    case CloudErrorKind::notConfigured:
    case CloudErrorKind::notAuthenticated:
        return L(LocalizedString::syncErrorAccountUnavailable);
    case CloudErrorKind::forbidden:
        return L(LocalizedString::syncErrorAccessDenied);
    case CloudErrorKind::quotaExceeded:
        return L(LocalizedString::syncErrorStorageFull);
    case CloudErrorKind::unavailable:
        return L(LocalizedString::syncErrorServerUnavailable);
    default:
        return L(LocalizedString::syncErrorBadResponse);
    }
}

} // namespace

SyncAccountDialog::SyncAccountDialog(QWidget* parent, DatabaseFactory factory) : QDialog(parent), m_factory(std::move(factory))
{
    if (!m_factory)
        m_factory = [](const WebDavAccount& account) { return std::make_shared<WebDavCloudDatabase>(account); };
    setWindowTitle(L(LocalizedString::syncAccountTitle));
    setMinimumWidth(540);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(wrappedLabel(L(LocalizedString::syncAccountDescription), this));

    auto* form = new QFormLayout;
    m_server = new QLineEdit(this);
    m_server->setPlaceholderText(QStringLiteral("https://cloud.example.org/remote.php/dav/files/user/"));
    m_server->setText(SettingsStore::shared().string(SyncAccount::serverUrlKey, QString()));
    m_user = new QLineEdit(this);
    m_user->setText(SettingsStore::shared().string(SyncAccount::userNameKey, QString()));
    m_password = new QLineEdit(this);
    m_password->setEchoMode(QLineEdit::Password);
    m_passphrase = new QLineEdit(this);
    m_passphrase->setEchoMode(QLineEdit::Password);
    const QList<std::pair<LocalizedString, QLineEdit*>> fields {
        { LocalizedString::syncServerAddress, m_server },
        { LocalizedString::syncUserName, m_user },
        { LocalizedString::syncAppPassword, m_password },
        { LocalizedString::syncPassphrase, m_passphrase },
    };
    for (const auto& [key, field] : fields) {
        field->setAccessibleName(L(key));
        form->addRow(L(key), field);
    }
    layout->addLayout(form);
    layout->addWidget(wrappedLabel(L(LocalizedString::syncPassphraseDescription), this));

    m_error = wrappedLabel(QString(), this);
    m_error->setAccessibleName(L(LocalizedString::syncError));
    QPalette errorPalette = m_error->palette();
    errorPalette.setColor(QPalette::WindowText, QColor(0xd7, 0x3a, 0x3a));
    m_error->setPalette(errorPalette);
    m_error->hide();
    layout->addWidget(m_error);
    // Shown while Connect waits for the server and the keyring, which may take long (an unlock prompt).
    m_progress = wrappedLabel(L(LocalizedString::syncConnecting), this);
    m_progress->setObjectName(QStringLiteral("syncConnectingLabel"));
    m_progress->hide();
    layout->addWidget(m_progress);

    m_buttons = new QDialogButtonBox(this);
    QPushButton* connectButton = m_buttons->addButton(L(LocalizedString::syncConnect), QDialogButtonBox::AcceptRole);
    connectButton->setDefault(true);
    m_buttons->addButton(L(LocalizedString::cancel), QDialogButtonBox::RejectRole);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &SyncAccountDialog::connectAccount);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(m_buttons);
}

SyncAccountDialog::~SyncAccountDialog()
{
    *m_alive = false;
}

QString SyncAccountDialog::errorText() const
{
    return m_error->isVisible() || !m_error->isHidden() ? m_error->text() : QString();
}

bool SyncAccountDialog::showsConnecting() const
{
    return !m_progress->isHidden();
}

void SyncAccountDialog::showError(const QString& text)
{
    m_error->setText(text);
    m_error->setVisible(!text.isEmpty());
}

void SyncAccountDialog::setBusy(bool busy)
{
    m_connecting = busy;
    m_progress->setVisible(busy);
    for (QWidget* widget : { static_cast<QWidget*>(m_server), static_cast<QWidget*>(m_user), static_cast<QWidget*>(m_password),
                             static_cast<QWidget*>(m_passphrase), static_cast<QWidget*>(m_buttons) })
        widget->setEnabled(!busy);
    if (busy)
        setCursor(Qt::BusyCursor);
    else
        unsetCursor();
}

void SyncAccountDialog::connectAccount()
{
    if (m_connecting)
        return;
    QString address = m_server->text().trimmed();
    if (!address.isEmpty() && !address.endsWith(QLatin1Char('/')))
        address += QLatin1Char('/');
    const WebDavAccount account { QUrl(address), m_user->text().trimmed(), m_password->text() };
    if (address.isEmpty() || account.userName.isEmpty() || account.password.isEmpty()) {
        showError(L(LocalizedString::syncErrorAccountUnavailable));
        return;
    }
    if (!WebDavCloudDatabase::checkServerUrl(account.serverUrl).isEmpty()) {
        showError(L(LocalizedString::syncAddressInsecure));
        return;
    }
    if (m_passphrase->text().size() < SyncKeyTransfer::minimumPassphraseLength) {
        showError(L(LocalizedString::syncPassphraseTooShort));
        return;
    }
    showError({});
    setBusy(true);
    runConnect(account, m_passphrase->text()); // runs on by itself
}

QCoro::Task<> SyncAccountDialog::runConnect(WebDavAccount account, QString passphrase)
{
    auto alive = m_alive;
    std::shared_ptr<CloudDatabase> database = m_factory(account);
    auto zones = co_await database->listZones();
    if (!*alive)
        co_return;
    if (!zones.ok()) {
        log(QStringLiteral("[CloudSync] The sync account could not be checked: ") + zones.error().description);
        setBusy(false);
        showError(textForServerError(zones.error()));
        co_return;
    }
    QStringList types { QStringLiteral("Preset"), QStringLiteral("DictionaryEntry"), QStringLiteral("TextExpansion"),
                        QStringLiteral("DictationRecord") };
    // Named tasks: GCC 12 destroys the temporaries of a co_await expression twice.
    QCoro::Task<SyncKeyTransfer::Outcome> joining = SyncKeyTransfer::join(*database, CloudSyncService::zoneName, types,
                                                                          passphrase);
    const SyncKeyTransfer::Outcome joined = co_await std::move(joining);
    if (!*alive)
        co_return;
    // What failed was logged by the key's transfer.
    std::optional<LocalizedString> failure;
    switch (joined.result) {
    case SyncKeyTransfer::Result::joined:
    case SyncKeyTransfer::Result::published:
        break;
    case SyncKeyTransfer::Result::wrongPassphrase:
        failure = LocalizedString::syncPassphraseWrong;
        break;
    case SyncKeyTransfer::Result::tooShort:
        failure = LocalizedString::syncPassphraseTooShort;
        break;
    case SyncKeyTransfer::Result::serverError:
    case SyncKeyTransfer::Result::badFile:
        failure = LocalizedString::syncErrorBadResponse;
        break;
    case SyncKeyTransfer::Result::keyringError:
        failure = LocalizedString::syncKeyringError;
        break;
    case SyncKeyTransfer::Result::unsupportedParameters:
        failure = LocalizedString::syncKeySettingsRefused;
        break;
    }
    if (failure) {
        setBusy(false);
        showError(L(*failure));
        co_return;
    }
    QCoro::Task<SecretResult> saving = SyncAccount::save(account);
    const SecretResult saved = co_await std::move(saving);
    if (!*alive)
        co_return;
    setBusy(false);
    if (saved.status != SecretStatus::ok) {
        log(QStringLiteral("[CloudSync] The sync account could not be kept: ") + saved.errorText);
        showError(L(LocalizedString::syncKeyringError));
        co_return;
    }
    log(QStringLiteral("[CloudSync] Sync account set up"));
    emit connected();
    accept();
}

} // namespace parlen
