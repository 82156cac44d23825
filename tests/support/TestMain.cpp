// Test entry point: a private set of XDG folders, an offscreen QApplication,
// then GoogleTest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/store/AppState.h"
#include "platform/SecretStore.h"
#include "platform/SystemTimeStatus.h"
#include "support/LeftoverQuit.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>

namespace {

// A test that leaves the application quitting would end every event loop of
// the tests after it at once: it fails itself, and the loops run again for
// the next one.
class LeftoverQuitCheck : public ::testing::EmptyTestEventListener {
public:
    explicit LeftoverQuitCheck(parlen::test::LeftoverQuitWatch& watch) : m_watch(watch) { }

private:
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        if (!m_watch.applicationLeftQuitting())
            return;
        ADD_FAILURE() << "the test left the application quitting (a Quit event taken with no QCoreApplication::exec() "
                         "running, or still posted): every later event loop would end at once";
        parlen::test::clearLeftoverQuit();
    }
    parlen::test::LeftoverQuitWatch& m_watch;
};

} // namespace

int main(int argc, char** argv)
{
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/parlen-test-XXXXXX"));
    for (const char* var : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR" }) {
        const QString dir = home.path() + QLatin1Char('/') + QString::fromLatin1(var).toLower();
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        setenv(var, QFile::encodeName(dir).constData(), 1);
    }
    // The documents folder too (recordings, backups): Qt reads it from the
    // user-dirs file of the configuration folder, not from the environment.
    const QString documents = home.path() + QStringLiteral("/Documents");
    setenv("XDG_DOCUMENTS_DIR", QFile::encodeName(documents).constData(), 1);
    QFile userDirs(home.path() + QStringLiteral("/xdg_config_home/user-dirs.dirs"));
    if (!userDirs.open(QIODevice::WriteOnly)
        || userDirs.write("XDG_DOCUMENTS_DIR=\"" + QFile::encodeName(documents) + "\"\n") < 0)
        qFatal("The tests' own documents folder could not be set");
    userDirs.close();
    // Fixed time zone and locale: dates in tests are written for Prague.
    setenv("TZ", "Europe/Prague", 1);
    tzset();
    setenv("LC_ALL", "C.UTF-8", 1);
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::testing::InitGoogleMock(&argc, argv);
    QApplication app(argc, argv);
    // Tests never reach the developer's own keyring: a test that needs secrets
    // installs an in-memory store or starts a private keyring.
    parlen::Registry<parlen::SecretStore>::setFactory([] { return std::make_unique<parlen::NullSecretStore>(); });
    // What the machine's kernel says of its clock does not decide a test: unless a test says otherwise, the clock
    // is not synchronised and the boot is unknown.
    parlen::Registry<parlen::SystemTimeStatus>::setFactory([] { return std::make_unique<parlen::FakeSystemTimeStatus>(); });
    // A test that needs the state store installs its own: one made on demand
    // would outlive the test and go on writing to settings it has put away.
    parlen::Registry<parlen::AppState>::setFactory([] {
        ADD_FAILURE() << "the state store was asked for with none installed: install one for the test";
        return std::make_unique<parlen::AppState>();
    });
    parlen::test::LeftoverQuitWatch quitWatch;
    ::testing::UnitTest::GetInstance()->listeners().Append(new LeftoverQuitCheck(quitWatch));
    return RUN_ALL_TESTS();
}
