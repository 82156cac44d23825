// Automatic presets on a fake workspace: switching by application and by
// website, the user's own choice, bringing the earlier preset back; the rule
// lists with their storage and sync queueing; the application catalogue.
#include "processing/AppContextService.h"

#include "platform/Accessibility.h"
#include "platform/ApplicationWorkspace.h"

#include "support/LogCapture.h"
#include "support/QuietStore.h"

#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>

using namespace parlen;
using namespace std::chrono_literals;

namespace {

QUuid uuid(int n)
{
    return *json::parseUuid(QStringLiteral("00000000-0000-0000-0000-%1").arg(n, 12, 10, QLatin1Char('0')));
}

Preset preset(int n, const char* name)
{
    return Preset::make({ .id = uuid(n), .name = QString::fromUtf8(name), .systemPrompt = QStringLiteral("Přepiš.") });
}

RunningApplication app(const char* desktopId, const char* name = "", quint32 window = 1)
{
    RunningApplication application;
    application.desktopId = QString::fromUtf8(desktopId);
    application.localizedName = QString::fromUtf8(*name ? name : desktopId);
    application.window.id = window;
    application.window.pid = 1000 + window;
    return application;
}

AppPresetRule appRule(int n, const char* desktopId, int presetId, bool enabled = true)
{
    return AppPresetRule(uuid(n), QString::fromUtf8(desktopId), QString::fromUtf8(desktopId), uuid(presetId), enabled);
}

WebPresetRule webRule(int n, const char* pattern, int presetId, bool enabled = true)
{
    return WebPresetRule(uuid(n), QString::fromUtf8(pattern), QStringLiteral("site ") + QString::fromUtf8(pattern),
                         uuid(presetId), enabled);
}

class AppContextTest : public ::testing::Test, protected test::QuietStoreEnvironment {
protected:
    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    test::LogCapture logs;

    // Presets A–D; D is selected. No rules are stored unless a test stores some.
    void SetUp() override
    {
        store.start();
        store.setPresets({ preset(1, "A"), preset(2, "B"), preset(3, "C"), preset(4, "D") });
        store.selectPreset(store.presets().at(3), false);
        storeRules({}, {});
    }

    void storeRules(const QList<AppPresetRule>& apps, const QList<WebPresetRule>& webs)
    {
        defaults.setValue(AppContextService::appRulesKey, QString::fromUtf8(AppPresetRule::encodeList(apps)));
        defaults.setValue(AppContextService::webRulesKey, QString::fromUtf8(WebPresetRule::encodeList(webs)));
    }

    std::unique_ptr<AppContextService> started()
    {
        auto service = std::make_unique<AppContextService>();
        service->start();
        VirtualClock::settle();
        sync.calls.clear();
        logs.clear();
        return service;
    }

    // The application becomes frontmost (with `url` in its active tab).
    void activate(const RunningApplication& application, std::optional<QString> url = std::nullopt)
    {
        accessibility.address = std::move(url);
        workspace.activate(application);
        VirtualClock::settle();
    }

    QString selected() const { return store.selectedPreset() ? store.selectedPreset()->name : QStringLiteral("none"); }
    void pick(int n)
    {
        for (const Preset& p : store.presets()) {
            if (p.id == uuid(n))
                store.selectPreset(p, true);
        }
    }
    int switches() const { return int(logs.messages().filter(QStringLiteral("Auto-switched")).size()); }

    QJsonArray storedArray(const QString& key) const
    {
        return QJsonDocument::fromJson(defaults.string(key).value_or(QString()).toUtf8()).array();
    }
};

// ---- switching by application ----

TEST_F(AppContextTest, AnApplicationRuleSelectsItsPresetAndLeavingBringsTheEarlierOneBack)
{
    storeRules({ appRule(10, "org.telegram.desktop", 1) }, {});
    workspace.frontmost = app("org.telegram.desktop", "Telegram");
    auto service = started();
    EXPECT_EQ(service->currentAppDesktopId(), QStringLiteral("org.telegram.desktop"));
    EXPECT_EQ(service->currentAppName(), QStringLiteral("Telegram"));
    EXPECT_EQ(selected(), QStringLiteral("D")) << "nothing is switched at start";
    EXPECT_EQ(workspace.watchStarts, 1);

    activate(app("org.telegram.desktop", "Telegram"));
    EXPECT_EQ(selected(), QStringLiteral("A"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] Saved previous preset: D")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] Auto-switched to preset 'A' for 'org.telegram.desktop'")));
    EXPECT_FALSE(service->manualOverrideActive()) << "the service's own switch is no override";

    activate(app("org.gnome.TextEditor"));
    EXPECT_EQ(selected(), QStringLiteral("D"));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] Restored previous preset: 'D'")));
    EXPECT_FALSE(service->isInContextualApp());
    EXPECT_FALSE(service->previousPresetId());
    EXPECT_FALSE(service->manualOverrideActive());
    EXPECT_TRUE(store.selectedPresetId() == json::uuidString(uuid(4)));
}

TEST_F(AppContextTest, SwitchingTable)
{
    // Each step: the application made frontmost, an optional preset the user
    // picks afterwards, and the selection expected after both.
    struct Step {
        const char* application;
        int userPick; // 0: none
        const char* selected;
    };
    struct Case {
        const char* name;
        QList<AppPresetRule> rules;
        std::vector<Step> steps;
        int switches;
    };
    const Case cases[] = {
        { "two applications with the same preset, then one without a rule: one switch, one restore",
          { appRule(10, "chat1", 1), appRule(11, "chat2", 1) },
          { { "chat1", 0, "A" }, { "chat2", 0, "A" }, { "editor", 0, "D" } },
          1 },
        { "the user's choice stands across applications with the same preset; another preset switches; leaving "
          "restores the preset from before the first context",
          { appRule(10, "chat1", 1), appRule(11, "chat2", 1), appRule(12, "mail", 3) },
          { { "chat1", 2, "B" }, { "chat2", 0, "B" }, { "chat1", 0, "B" }, { "mail", 0, "C" }, { "editor", 0, "D" } },
          2 },
        { "a context follows another directly: the preset from before the first one comes back",
          { appRule(10, "chat1", 1), appRule(12, "mail", 3) },
          { { "chat1", 0, "A" }, { "mail", 0, "C" }, { "editor", 0, "D" } },
          2 },
        { "the rule's preset is already selected: no switch, and leaving restores nothing",
          { appRule(10, "chat1", 4) },
          { { "chat1", 0, "D" }, { "editor", 0, "D" } },
          0 },
        { "the rule's preset is already selected, the user then picks another: leaving keeps it",
          { appRule(10, "chat1", 4) },
          { { "chat1", 2, "B" }, { "editor", 0, "B" } },
          0 },
        { "a disabled rule never applies; the first enabled rule for the application does",
          { appRule(10, "chat1", 1, false), appRule(11, "chat1", 2), appRule(12, "chat1", 3) },
          { { "chat1", 0, "B" } },
          1 },
        { "a rule whose preset is gone means no context; no other rule is tried",
          { appRule(10, "chat1", 99), appRule(11, "chat1", 2) },
          { { "chat1", 0, "D" } },
          0 },
        { "application ids are compared exactly",
          { appRule(10, "Chat1", 1) },
          { { "chat1", 0, "D" } },
          0 },
        { "a pick while no rule is in force changes nothing in the service",
          { appRule(10, "chat1", 1) },
          { { "editor", 2, "B" }, { "chat1", 0, "A" }, { "editor", 0, "B" } },
          1 },
        { "with the user's choice in force, a rule with another preset that the user already picked changes nothing",
          { appRule(10, "chat1", 1), appRule(11, "chat2", 2) },
          { { "chat1", 2, "B" }, { "chat2", 0, "B" }, { "editor", 0, "D" } },
          1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.selectPreset(store.presets().at(3), false);
        storeRules(c.rules, {});
        auto service = started();
        for (const Step& step : c.steps) {
            activate(app(step.application));
            if (step.userPick)
                pick(step.userPick);
            EXPECT_EQ(selected(), QString::fromUtf8(step.selected)) << "after " << step.application;
        }
        EXPECT_EQ(switches(), c.switches);
    }
}

TEST_F(AppContextTest, TheUsersChoiceIsAnOverrideOnlyWhileARuleIsInForce)
{
    storeRules({ appRule(10, "chat1", 1) }, {});
    auto service = started();
    pick(2);
    EXPECT_FALSE(service->manualOverrideActive());
    EXPECT_FALSE(logs.contains(QStringLiteral("Manual override")));

    activate(app("chat1"));
    EXPECT_FALSE(service->manualOverrideActive());
    pick(3);
    EXPECT_TRUE(service->manualOverrideActive());
    EXPECT_TRUE(logs.contains(
        QStringLiteral("[AppContextService] Manual override activated — user changed preset in contextual app")));
    activate(app("editor"));
    EXPECT_EQ(selected(), QStringLiteral("B")) << "the preset from before the context, not the user's later choice";
    EXPECT_FALSE(service->manualOverrideActive());
}

TEST_F(AppContextTest, ARestoredPresetThatWasDeletedMeanwhileIsNotRestored)
{
    storeRules({ appRule(10, "chat1", 1) }, {});
    auto service = started();
    activate(app("chat1"));
    ASSERT_EQ(selected(), QStringLiteral("A"));
    store.setPresets({ preset(1, "A"), preset(2, "B") });
    activate(app("editor"));
    EXPECT_EQ(selected(), QStringLiteral("A"));
    EXPECT_EQ(store.selectedPresetId(), json::uuidString(uuid(1))) << "what stays in use is what the next start selects";
    EXPECT_FALSE(service->isInContextualApp());
    EXPECT_FALSE(service->previousPresetId());
}

// ---- across a restart ----

// Parlen quits while a program with a rule is in front and starts again over
// the same settings file, as the user's own program does.
class AppContextRestartTest : public ::testing::Test, protected test::QuietStoreServices {
protected:
    struct Session {
        explicit Session(const QString& path) : settings(path) { }
        SettingsFileDefaults settings;
        ScopedInstall<SettingsStore> installSettings { settings };
        AppState store;
        ScopedInstall<AppState> installStore { store };
        std::optional<AppContextService> service;
    };

    FakeApplicationWorkspace workspace;
    ScopedInstall<ApplicationWorkspace> installWorkspace { workspace };
    FakeAccessibility accessibility;
    ScopedInstall<Accessibility> installAccessibility { accessibility };
    test::LogCapture logs;
    QTemporaryDir folder;
    QString path = folder.filePath(QStringLiteral("Parlen.conf"));
    std::optional<Session> session;

    // Starts Parlen with `front` in front.
    void start(const char* front)
    {
        session.emplace(path);
        session->store.start();
        workspace.frontmost = app(front);
        session->service.emplace();
        session->service->start();
        VirtualClock::settle();
    }
    // What a quit writes is written, then the program ends.
    void quit()
    {
        session->store.flushPendingWrites();
        session.reset();
    }
    void activate(const char* application)
    {
        workspace.activate(app(application));
        VirtualClock::settle();
    }
    QString selected() const
    {
        const std::optional<Preset>& preset = session->store.selectedPreset();
        return preset ? preset->name : QStringLiteral("none");
    }
};

TEST_F(AppContextRestartTest, AfterAQuitInAProgramWithARuleTheUsersOwnPresetIsInUseAgain)
{
    struct Case {
        const char* name;
        const char* frontAtStart;
        // Programs made frontmost after the start; the last one has no rule.
        std::vector<const char*> activated;
        bool restoreLogged;
    };
    const Case cases[] = {
        { "another program in front at the start", "org.gnome.TextEditor", { "emacs" }, false },
        { "the rule's program in front at the start, then another", "org.gnome.gedit", { "emacs" }, false },
        { "the rule's program in front at the start, entered again, then another",
          "org.gnome.gedit",
          { "org.gnome.TextEditor", "org.gnome.gedit", "emacs" },
          true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QFile::remove(path);
        // The user's own preset is D; a rule for gedit switches to A, and
        // Parlen quits with gedit in front.
        start("org.gnome.TextEditor");
        Session& first = *session;
        first.store.setPresets({ preset(1, "A"), preset(2, "B"), preset(3, "C"), preset(4, "D") });
        first.store.savePresets(false);
        first.store.selectPreset(first.store.presets().at(3), false);
        first.service->setRules({ appRule(10, "org.gnome.gedit", 1) });
        first.service->saveAppRules(false);
        activate("org.gnome.gedit");
        ASSERT_EQ(selected(), QStringLiteral("A"));
        quit();
        EXPECT_EQ(SettingsFileDefaults(path).string(QStringLiteral("selectedPresetId")), json::uuidString(uuid(4)))
            << "the settings file names the user's own preset, as earlier versions read it";

        logs.clear();
        start(c.frontAtStart);
        EXPECT_EQ(selected(), QStringLiteral("D")) << "what the first dictation after the start is rewritten with";
        for (const char* application : c.activated)
            activate(application);
        EXPECT_EQ(selected(), QStringLiteral("D")) << "after " << c.activated.back();
        EXPECT_EQ(logs.contains(QStringLiteral("[AppContextService] Restored previous preset: 'D'")), c.restoreLogged);
        quit();
    }
}

TEST_F(AppContextTest, WithoutAnActiveApplicationNothingChanges)
{
    storeRules({ appRule(10, "chat1", 1) }, {});
    auto service = started();
    activate(app("chat1", "Chat"));
    workspace.activate(std::nullopt);
    VirtualClock::settle();
    EXPECT_EQ(service->currentAppDesktopId(), QStringLiteral("chat1"));
    EXPECT_EQ(selected(), QStringLiteral("A"));
}

TEST_F(AppContextTest, AWorkspaceThatCannotBeFollowedIsSaid)
{
    workspace.available = false;
    auto service = std::make_unique<AppContextService>();
    service->start();
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] ⚠️ The active window cannot be followed")));
    EXPECT_FALSE(logs.contains(QStringLiteral("Started monitoring")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] Initialized, rules: 0, webRules: 0")));
}

// ---- switching by website ----

TEST_F(AppContextTest, WebsiteRulesTable)
{
    struct Case {
        const char* name;
        QList<WebPresetRule> webRules;
        QList<AppPresetRule> appRules;
        const char* browser;
        std::optional<QString> url;
        const char* selected;
    };
    const QString page = QStringLiteral("https://mail.example.com/inbox");
    const Case cases[] = {
        { "the longest matching pattern wins",
          { webRule(20, "example.com", 1), webRule(21, "mail.example.com", 2), webRule(22, "other.org", 3) }, {},
          "firefox-esr", page, "B" },
        { "of equally long patterns the earlier wins",
          { webRule(20, "*example.com", 1), webRule(21, "mail.example", 2) }, {}, "chromium", page, "A" },
        { "a disabled rule is ignored, also when it is the longest",
          { webRule(20, "example.com", 1), webRule(21, "mail.example.com", 2, false) }, {}, "firefox", page, "A" },
        { "a website rule whose preset is gone lets the browser's application rule apply",
          { webRule(20, "mail.example.com", 99), webRule(21, "example", 2) }, { appRule(10, "firefox", 3) }, "firefox",
          page, "C" },
        { "a matching website rule goes before the browser's application rule",
          { webRule(20, "example.com", 1) }, { appRule(10, "firefox", 3) }, "firefox", page, "A" },
        { "without an address only the browser's application rule can apply",
          { webRule(20, "*", 1) }, { appRule(10, "vivaldi-stable", 3) }, "vivaldi-stable", std::nullopt, "C" },
        { "the address of an application that is no browser is never asked for",
          { webRule(20, "*", 1) }, {}, "org.gnome.TextEditor", page, "D" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.selectPreset(store.presets().at(3), false);
        storeRules(c.appRules, c.webRules);
        auto service = started();
        const int queries = accessibility.addressQueries;
        activate(app(c.browser), c.url);
        EXPECT_EQ(selected(), QString::fromUtf8(c.selected));
        const bool browser = AppContextService::isBrowser(QString::fromUtf8(c.browser));
        EXPECT_EQ(accessibility.addressQueries > queries, browser);
        EXPECT_EQ(service->currentURL(), browser ? c.url.value_or(QString()) : QString());
    }
}

TEST_F(AppContextTest, TheAddressIsPolledOnceASecondWhileABrowserIsFrontmost)
{
    storeRules({}, { webRule(20, "claude.ai", 1) });
    auto service = started();
    activate(app("firefox-esr", "Firefox", 7), QStringLiteral("https://claude.ai/chat/1?token=secret"));
    EXPECT_EQ(selected(), QStringLiteral("A"));
    EXPECT_EQ(accessibility.lastWindow.id, 7u) << "the browser's own window is asked";
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] URL changed:  -> claude.ai")));
    for (const QString& line : logs.messages())
        EXPECT_FALSE(line.contains(QStringLiteral("secret"))) << "only hosts are logged";

    // The page changes to one without a rule: the context is left within a second.
    accessibility.address = QStringLiteral("https://example.org/");
    clock.advance(999ms);
    VirtualClock::settle();
    EXPECT_EQ(selected(), QStringLiteral("A"));
    clock.advance(1ms);
    VirtualClock::settle();
    EXPECT_EQ(service->currentURL(), QStringLiteral("https://example.org/"));
    EXPECT_EQ(selected(), QStringLiteral("D"));

    // An application that is no browser stops the polling and empties the address.
    activate(app("org.gnome.TextEditor"));
    EXPECT_TRUE(service->currentURL().isEmpty());
    const int queries = accessibility.addressQueries;
    clock.advance(5s);
    VirtualClock::settle();
    EXPECT_EQ(accessibility.addressQueries, queries);
}

TEST_F(AppContextTest, AtStartABrowsersAddressIsReadAtOnceButTheFirstSwitchWaitsForTheFirstTick)
{
    storeRules({}, { webRule(20, "claude.ai", 1) });
    workspace.frontmost = app("chromium", "Chromium");
    accessibility.address = QStringLiteral("https://claude.ai/");
    auto service = started();
    EXPECT_EQ(service->currentURL(), QStringLiteral("https://claude.ai/"));
    EXPECT_EQ(selected(), QStringLiteral("D"));
    clock.advance(AppContextService::urlCheckInterval);
    VirtualClock::settle();
    EXPECT_EQ(selected(), QStringLiteral("A"));
}

// ---- the rule lists ----

TEST_F(AppContextTest, WithNothingStoredTheDefaultRulesOfExistingPresetsAreMadeStoredAndQueued)
{
    defaults.remove(AppContextService::appRulesKey);
    defaults.remove(AppContextService::webRulesKey);
    // The Czech names of the built-in formatting and transcription presets; no e-mail preset.
    store.setPresets({ preset(1, "Formátování"), preset(2, "Přepis"), preset(3, "Email") });
    auto service = std::make_unique<AppContextService>();
    service->start();

    QStringList apps;
    for (const AppPresetRule& rule : service->rules()) {
        apps << rule.appDesktopId;
        EXPECT_EQ(rule.presetId, uuid(1));
        EXPECT_TRUE(rule.isEnabled);
        EXPECT_EQ(rule.modifiedAt, clock.now());
    }
    EXPECT_EQ(apps, (QStringList { QStringLiteral("org.telegram.desktop"), QStringLiteral("signal-desktop"),
                                   QStringLiteral("com.github.eneshecan.WhatsAppForLinux") }));
    QStringList sites;
    for (const WebPresetRule& rule : service->webRules())
        sites << rule.urlPattern;
    EXPECT_EQ(sites, (QStringList { QStringLiteral("chatgpt.com"), QStringLiteral("claude.ai"),
                                    QStringLiteral("gemini.google.com"), QStringLiteral("copilot.microsoft.com"),
                                    QStringLiteral("messenger.com") }));
    EXPECT_EQ(storedArray(AppContextService::appRulesKey).size(), 3);
    EXPECT_EQ(storedArray(AppContextService::webRulesKey).size(), 5);
    ASSERT_EQ(sync.calls.size(), 2u);
    EXPECT_EQ(sync.calls[0].recordType, QStringLiteral("AppPresetRule"));
    EXPECT_EQ(sync.calls[0].ids.size(), 3);
    EXPECT_EQ(sync.calls[1].recordType, QStringLiteral("WebPresetRule"));

    // Once stored, an empty list stays empty.
    service->setRules({});
    service->saveAppRules(false);
    auto again = std::make_unique<AppContextService>();
    again->start();
    EXPECT_TRUE(again->rules().isEmpty());
    EXPECT_EQ(again->webRules().size(), 5);
}

TEST_F(AppContextTest, WithNoPresetOfTheDefaultNamesAnEmptyListIsStored)
{
    defaults.remove(AppContextService::appRulesKey);
    defaults.remove(AppContextService::webRulesKey);
    auto service = started();
    EXPECT_TRUE(service->rules().isEmpty());
    EXPECT_EQ(defaults.string(AppContextService::appRulesKey), QStringLiteral("[]"));
    EXPECT_EQ(defaults.string(AppContextService::webRulesKey), QStringLiteral("[]"));
}

TEST_F(AppContextTest, StoredListsThatCannotBeReadAreKeptAside)
{
    store.setPresets({ preset(1, "Formátování") });
    // One object without a preset: the others stay, and the stored value is kept aside.
    const QString partly = QStringLiteral(R"([{"id":"00000000-0000-0000-0000-000000000010","appBundleId":"a","appName":"A",)"
                                          R"("presetId":"00000000-0000-0000-0000-000000000001","isEnabled":true},)"
                                          R"({"id":"00000000-0000-0000-0000-000000000011","appBundleId":"b","appName":"B","isEnabled":true}])");
    defaults.setValue(AppContextService::appRulesKey, partly);
    defaults.setValue(AppContextService::webRulesKey, QByteArray("{not json"));
    auto service = std::make_unique<AppContextService>();
    service->start();
    ASSERT_EQ(service->rules().size(), 1);
    EXPECT_EQ(service->rules()[0].appDesktopId, QStringLiteral("a"));
    EXPECT_EQ(defaults.value(AppContextService::appRulesKey + QStringLiteral(".unreadable")), QVariant(partly));
    // Nothing readable: the defaults, and the old bytes kept.
    EXPECT_EQ(service->webRules().size(), 1) << "Messenger, the one default whose preset exists";
    EXPECT_EQ(defaults.value(AppContextService::webRulesKey + QStringLiteral(".unreadable")), QVariant(QByteArray("{not json")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[AppContextService] ⚠️ The stored website rule list cannot be read")));

    // Rules stored as bytes are read as well.
    defaults.setValue(AppContextService::webRulesKey, WebPresetRule::encodeList({ webRule(20, "x.org", 1) }));
    auto again = std::make_unique<AppContextService>();
    again->start();
    ASSERT_EQ(again->webRules().size(), 1);
    EXPECT_EQ(again->webRules()[0].urlPattern, QStringLiteral("x.org"));
}

TEST_F(AppContextTest, AddingReplacesTheRuleForTheSameApplicationOrPattern)
{
    storeRules({ appRule(10, "chat1", 1), appRule(11, "chat2", 1) }, { webRule(20, "Claude.AI", 1) });
    auto service = started();

    service->addAppRule(appRule(12, "chat1", 2));
    service->addAppRule(appRule(13, "CHAT2", 2));
    QStringList order;
    for (const AppPresetRule& rule : service->rules())
        order << rule.appDesktopId + QLatin1Char('/') + QString::number(json::uuidString(rule.id).right(2).toInt());
    EXPECT_EQ(order, (QStringList { QStringLiteral("chat2/11"), QStringLiteral("chat1/12"), QStringLiteral("CHAT2/13") }));
    ASSERT_EQ(sync.calls.size(), 3u);
    EXPECT_TRUE(sync.calls[0].deletion) << "the replaced rule goes from the other devices too";
    EXPECT_EQ(sync.calls[0].ids, QList<QUuid> { uuid(10) });
    EXPECT_FALSE(sync.calls[1].deletion);
    EXPECT_EQ(sync.calls[1].ids, (QList<QUuid> { uuid(11), uuid(12) }));
    EXPECT_EQ(sync.calls[2].ids.size(), 3) << "a different letter case is another application: nothing replaced";
    EXPECT_EQ(storedArray(AppContextService::appRulesKey).size(), 3);

    sync.calls.clear();
    service->addWebRule(webRule(21, "claude.ai", 2));
    ASSERT_EQ(service->webRules().size(), 1);
    EXPECT_EQ(service->webRules()[0].id, uuid(21));
    ASSERT_EQ(sync.calls.size(), 2u);
    EXPECT_EQ(sync.calls[0].ids, QList<QUuid> { uuid(20) });
    EXPECT_TRUE(sync.calls[0].deletion);
}

// Two devices that each made the default rules meet through sync: each
// default is listed once, the copy whose preset is one of this device's
// kept; the user's own rules are merged only when they do the same thing.
TEST_F(AppContextTest, DefaultRulesTwoDevicesMadeAreListedOnce)
{
    const auto named = [](int n, const char* id, const char* name, int presetId, bool enabled = true) {
        return AppPresetRule(uuid(n), QString::fromUtf8(id), QString::fromUtf8(name), uuid(presetId), enabled);
    };
    storeRules({ named(10, "org.telegram.desktop", "Telegram", 1),
                 named(11, "signal-desktop", "Signal", 98), // the other device's default first
                 named(12, "signal-desktop", "Signal", 1),
                 named(13, "org.telegram.desktop", "Telegram", 99),
                 named(14, "chat", "Chat", 2), named(15, "chat", "Chat", 2), // the same rule twice
                 named(16, "mail", "Mail", 1), named(17, "mail", "Mail", 2), // two different rules: both stay
                 named(18, "notes", "Notes", 1), named(19, "notes", "Notes", 1, false) },
               { WebPresetRule(uuid(20), QStringLiteral("chatgpt.com"), QStringLiteral("ChatGPT"), uuid(97)),
                 WebPresetRule(uuid(21), QStringLiteral("ChatGPT.com"), QStringLiteral("ChatGPT"), uuid(3)),
                 WebPresetRule(uuid(22), QStringLiteral("example.org"), QStringLiteral("Example"), uuid(3)),
                 WebPresetRule(uuid(23), QStringLiteral("example.org"), QStringLiteral("Example"), uuid(4)) });
    auto service = started();
    QStringList apps;
    for (const AppPresetRule& rule : service->rules())
        apps << QString::number(json::uuidString(rule.id).right(2).toInt());
    EXPECT_EQ(apps, (QStringList { "10", "12", "14", "16", "17", "18", "19" }));
    QStringList sites;
    for (const WebPresetRule& rule : service->webRules())
        sites << QString::number(json::uuidString(rule.id).right(2).toInt());
    EXPECT_EQ(sites, (QStringList { "21", "22", "23" }));

    // A copy arriving later (a sync merge) is not listed a second time, and nothing is deleted anywhere.
    QList<AppPresetRule> merged = service->rules();
    merged << named(30, "org.telegram.desktop", "Telegram", 96);
    service->setRules(merged);
    EXPECT_EQ(service->rules().size(), 7);
    service->saveAppRules(false);
    EXPECT_EQ(storedArray(AppContextService::appRulesKey).size(), 7) << "the stored list is the list shown";
    for (const auto& call : sync.calls)
        EXPECT_FALSE(call.deletion);
}

TEST_F(AppContextTest, UpdatingAndDeleting)
{
    storeRules({ appRule(10, "chat1", 1), appRule(11, "chat2", 1) }, { webRule(20, "a.org", 1) });
    auto service = started();

    service->updateAppRule(appRule(99, "chat3", 2));
    EXPECT_TRUE(sync.calls.empty()) << "a rule that is not in the list changes nothing";

    clock.setNow(clock.now().addSecs(1)); // a moment after the rules were made
    AppPresetRule changed = appRule(10, "chat9", 2, false);
    service->updateAppRule(changed);
    EXPECT_EQ(service->rules()[0], changed) << "in its place";
    ASSERT_EQ(sync.calls.size(), 1u);
    EXPECT_EQ(sync.calls[0].ids, (QList<QUuid> { uuid(10), uuid(11) }));
    EXPECT_EQ(AppPresetRule::fromJson(storedArray(AppContextService::appRulesKey)[0]), changed);

    sync.calls.clear();
    service->deleteWebRule(webRule(20, "a.org", 1));
    service->deleteWebRule(webRule(20, "a.org", 1));
    EXPECT_TRUE(service->webRules().isEmpty());
    ASSERT_EQ(sync.calls.size(), 2u) << "the deletion is queued also when the rule is gone already";
    EXPECT_TRUE(sync.calls[1].deletion);
    EXPECT_EQ(sync.calls[1].recordType, QStringLiteral("WebPresetRule"));
    EXPECT_EQ(defaults.string(AppContextService::webRulesKey), QStringLiteral("[]"));
}

// ---- the application catalogue ----

TEST_F(AppContextTest, TheCatalogueListsInstalledAndRunningApplicationsOnceEachSortedByName)
{
    auto service = started();
    workspace.installed = {
        { QStringLiteral("org.gnome.Evolution"), QStringLiteral("Evolution"), {}, {}, false },
        { QStringLiteral("thunderbird"), QStringLiteral("thunderbird"), {}, {}, false },
        { QStringLiteral("zed"), QStringLiteral("Zed"), {}, {}, false },
        { QStringLiteral("chromium"), QStringLiteral("Chromium"), {}, {}, false },
        { QStringLiteral("chromium"), QStringLiteral("Chromium again"), {}, {}, false },
    };
    workspace.running = { app("chromium", "Chromium (running)"), app("xclock", "XClock"), app("nameless") };
    workspace.running[2].localizedName.clear();
    QStringList names;
    for (const InstalledApplication& application : service->installedApplications())
        names << application.name;
    // In Czech, "ch" is a letter of its own that comes after "h".
    EXPECT_EQ(names, (QStringList { QStringLiteral("Evolution"), QStringLiteral("Chromium"), QStringLiteral("thunderbird"),
                                    QStringLiteral("XClock"), QStringLiteral("Zed") }));
}

TEST_F(AppContextTest, SuggestedPresetsGoByThePresetsName)
{
    auto service = started();
    EXPECT_FALSE(service->suggestedPreset(QStringLiteral("firefox-esr")));
    store.setPresets({ preset(1, "Přepis"), preset(2, "Email"), preset(3, "Zpráva") });
    EXPECT_EQ(service->suggestedPreset(QStringLiteral("firefox-esr"))->id, uuid(1));
    EXPECT_EQ(service->suggestedPreset(QStringLiteral("org.gnome.Evolution"))->id, uuid(2));
    EXPECT_EQ(service->suggestedPreset(QStringLiteral("com.slack.Slack"))->id, uuid(3));
    EXPECT_FALSE(service->suggestedPreset(QStringLiteral("org.gnome.Calculator")));
    EXPECT_FALSE(service->suggestedPreset(QStringLiteral("Firefox-ESR")));
}

} // namespace
