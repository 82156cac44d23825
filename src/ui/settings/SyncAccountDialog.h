#pragma once
// The sync set-up dialog, reached from the sync switch of the General page:
// the WebDAV server address, the user name, an app password and the
// passphrase that wraps the sync key. "Connect" checks the account on the
// server and takes the shared sync key (or stores this device's, on the
// first device); only then is the account kept (the password in the keyring)
// and sync restarted with it. Every failure is said in the dialog and
// changes nothing.

#include "platform/CloudDatabase.h"

#include <QDialog>

#include <functional>
#include <memory>

class QDialogButtonBox;
class QLabel;
class QLineEdit;

namespace parlen {

struct WebDavAccount;

class SyncAccountDialog : public QDialog {
    Q_OBJECT
public:
    // Makes the database for an account being checked (tests give a loopback one).
    using DatabaseFactory = std::function<std::shared_ptr<CloudDatabase>(const WebDavAccount&)>;

    explicit SyncAccountDialog(QWidget* parent = nullptr, DatabaseFactory factory = {});
    ~SyncAccountDialog() override;

    // The error shown, empty when none.
    QString errorText() const;
    // Whether the dialog shows that it is connecting.
    bool showsConnecting() const;
    bool isConnecting() const { return m_connecting; }
    QLineEdit* serverField() const { return m_server; }
    QLineEdit* userField() const { return m_user; }
    QLineEdit* passwordField() const { return m_password; }
    QLineEdit* passphraseField() const { return m_passphrase; }

    // What the Connect button does.
    void connectAccount();

signals:
    // The account is kept and sync runs with it.
    void connected();

private:
    QCoro::Task<> runConnect(WebDavAccount account, QString passphrase);
    void showError(const QString& text);
    void setBusy(bool busy);

    DatabaseFactory m_factory;
    QLineEdit* m_server = nullptr;
    QLineEdit* m_user = nullptr;
    QLineEdit* m_password = nullptr;
    QLineEdit* m_passphrase = nullptr;
    QLabel* m_error = nullptr;
    QLabel* m_progress = nullptr;
    QDialogButtonBox* m_buttons = nullptr;
    bool m_connecting = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};

} // namespace parlen
