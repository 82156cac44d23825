// The switching: following the frontmost application and the browser's
// address, and selecting the preset of the rule in force.
#include "processing/AppContextService.h"

#include "base/Json.h"
#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/store/AppState.h"
#include "core/text/TextUnits.h"
#include "platform/Accessibility.h"
#include "platform/ApplicationWorkspace.h"

#include <QLocale>
#include <QPointer>
#include <QUrl>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[AppContextService]");

std::optional<Preset> presetWithId(const QUuid& id)
{
    for (const Preset& preset : AppState::shared().presets()) {
        if (preset.id == id)
            return preset;
    }
    return std::nullopt;
}

// Only the host of an address goes into the log: the rest can carry tokens.
QString hostForLog(const QString& url)
{
    if (url.isEmpty())
        return QString();
    QUrl parsed(url);
    if (parsed.host().isEmpty())
        parsed = QUrl::fromUserInput(url);
    return parsed.host().isEmpty() ? QStringLiteral("?") : parsed.host();
}

} // namespace

AppContextService::AppContextService() = default;
AppContextService::~AppContextService() = default;

AppContextService& AppContextService::shared()
{
    AppContextService& service = Registry<AppContextService>::get();
    service.start();
    return service;
}

const QStringList& AppContextService::browserDesktopIds()
{
    // Firefox and the browsers built on it, then the Chromium family; native
    // packages first, then their Flatpak ids.
    static const QStringList ids {
        QStringLiteral("firefox"),
        QStringLiteral("firefox-esr"),
        QStringLiteral("org.mozilla.firefox"),
        QStringLiteral("firefox-developer-edition"),
        QStringLiteral("librewolf"),
        QStringLiteral("io.gitlab.librewolf-community"),
        QStringLiteral("waterfox"),
        QStringLiteral("chromium"),
        QStringLiteral("chromium-browser"),
        QStringLiteral("org.chromium.Chromium"),
        QStringLiteral("google-chrome"),
        QStringLiteral("google-chrome-beta"),
        QStringLiteral("google-chrome-unstable"),
        QStringLiteral("com.google.Chrome"),
        QStringLiteral("microsoft-edge"),
        QStringLiteral("microsoft-edge-beta"),
        QStringLiteral("com.microsoft.Edge"),
        QStringLiteral("brave-browser"),
        QStringLiteral("com.brave.Browser"),
        QStringLiteral("opera"),
        QStringLiteral("com.opera.Opera"),
        QStringLiteral("vivaldi-stable"),
        QStringLiteral("com.vivaldi.Vivaldi"),
    };
    return ids;
}

bool AppContextService::isBrowser(const QString& desktopId)
{
    return browserDesktopIds().contains(desktopId);
}

// ---- start ----

void AppContextService::start()
{
    if (m_started)
        return;
    m_started = true;

    loadAppRules();
    loadWebRules();
    updatePreferredLanguages();
    connect(&LocalizationManager::shared(), &LocalizationManager::currentLanguageChanged, this,
            &AppContextService::updatePreferredLanguages);
    startMonitoring();
    // The context is evaluated with the next activation, or the first tick
    // of the address timer when a browser is frontmost.
    if (updateCurrentApp())
        checkBrowserURL();
    connect(&AppState::shared(), &AppState::selectedPresetChanged, this, &AppContextService::handlePresetChange);
    log(QStringLiteral("%1 Initialized, rules: %2, webRules: %3").arg(tag).arg(m_rules.size()).arg(m_webRules.size()));
}

void AppContextService::updatePreferredLanguages()
{
    // Application names in the interface language first, then in the system's.
    QStringList languages { appLanguageCode(LocalizationManager::shared().currentLanguage()) };
    languages << QLocale::system().uiLanguages();
    ApplicationWorkspace::shared().setPreferredLanguages(languages);
}

void AppContextService::startMonitoring()
{
    if (m_monitoring)
        return;
    m_monitoring = true;
    ApplicationWorkspace& workspace = ApplicationWorkspace::shared();
    connect(&workspace, &ApplicationWorkspace::applicationActivated, this, [this] { handleActivation(); });
    if (!workspace.startWatching()) {
        log(QStringLiteral("%1 ⚠️ The active window cannot be followed on this desktop; presets are not switched "
                           "automatically")
                .arg(tag));
        return;
    }
    log(QStringLiteral("%1 Started monitoring").arg(tag));
}

// ---- following the frontmost application ----

void AppContextService::startURLTimer()
{
    QPointer<AppContextService> self(this);
    m_urlCheckTimer = Clock::shared().repeating(urlCheckInterval, this, [self] {
        if (self)
            self->handleURLTimerTick();
    });
}

void AppContextService::stopURLTimer()
{
    m_urlCheckTimer.cancel();
}

bool AppContextService::updateCurrentApp()
{
    const std::optional<RunningApplication> frontmost = ApplicationWorkspace::shared().activeApplication();
    if (!frontmost)
        return false;
    ++m_activation;
    m_currentWindow = frontmost->window;
    setCurrentApp(frontmost->desktopId, frontmost->localizedName);
    // The address is read only while a browser is frontmost.
    if (isBrowser(m_currentAppDesktopId)) {
        if (!m_urlCheckTimer.isActive())
            startURLTimer();
        return true;
    }
    stopURLTimer();
    setCurrentURL(QString());
    return false;
}

QCoro::Task<> AppContextService::handleActivation()
{
    QPointer<AppContextService> self(this);
    if (updateCurrentApp()) {
        const bool current = co_await checkBrowserURL();
        if (!self || !current)
            co_return;
    }
    evaluateContext();
}

QCoro::Task<> AppContextService::handleURLTimerTick()
{
    // A read still under way (a slow browser) is not joined by another.
    if (m_urlReadsRunning > 0)
        co_return;
    QPointer<AppContextService> self(this);
    const bool current = co_await checkBrowserURL();
    if (!self || !current)
        co_return;
    if (isBrowser(m_currentAppDesktopId))
        evaluateContext();
}

QCoro::Task<bool> AppContextService::checkBrowserURL()
{
    if (!isBrowser(m_currentAppDesktopId)) {
        setCurrentURL(QString());
        co_return true;
    }
    QPointer<AppContextService> self(this);
    const quint64 activation = m_activation;
    ++m_urlReadsRunning;
    const QString url = co_await browserURL();
    if (!self)
        co_return false;
    --m_urlReadsRunning;
    if (activation != m_activation)
        co_return false;
    if (url != m_currentURL) {
        log(QStringLiteral("%1 URL changed: %2 -> %3").arg(tag, hostForLog(m_currentURL), hostForLog(url)));
        setCurrentURL(url);
    }
    co_return true;
}

QCoro::Task<QString> AppContextService::browserURL()
{
    if (!isBrowser(m_currentAppDesktopId))
        co_return QString();
    const std::optional<QString> address = co_await Accessibility::shared().browserAddress(m_currentWindow);
    co_return address.value_or(QString());
}

void AppContextService::setCurrentApp(const QString& desktopId, const QString& name)
{
    if (m_currentAppDesktopId != desktopId) {
        m_currentAppDesktopId = desktopId;
        emit currentAppDesktopIdChanged();
    }
    if (m_currentAppName != name) {
        m_currentAppName = name;
        emit currentAppNameChanged();
    }
}

void AppContextService::setCurrentURL(const QString& url)
{
    if (m_currentURL == url)
        return;
    m_currentURL = url;
    emit currentURLChanged();
}

// ---- switching ----

void AppContextService::evaluateContext()
{
    std::optional<Preset> target;
    QString contextName;

    // 1. The website rule with the longest matching pattern (the earlier of equals).
    if (!m_currentURL.isEmpty()) {
        const WebPresetRule* chosen = nullptr;
        int chosenLength = 0;
        for (const WebPresetRule& rule : std::as_const(m_webRules)) {
            if (!rule.isEnabled || !rule.matches(m_currentURL))
                continue;
            const int length = text::characterCount(rule.urlPattern);
            if (!chosen || length > chosenLength) {
                chosen = &rule;
                chosenLength = length;
            }
        }
        if (chosen) {
            target = presetWithId(chosen->presetId);
            if (target)
                contextName = chosen->displayName;
        }
    }

    // 2. The first enabled rule for the application.
    if (!target) {
        for (const AppPresetRule& rule : std::as_const(m_rules)) {
            if (!rule.isEnabled || rule.appDesktopId != m_currentAppDesktopId)
                continue;
            target = presetWithId(rule.presetId);
            if (target)
                contextName = rule.appName;
            break;
        }
    }

    const std::optional<Preset> selected = AppState::shared().selectedPreset();

    // 3. No rule applies: leave the context and bring the earlier preset back.
    if (!target) {
        if (!m_isInContextualApp)
            return;
        m_isInContextualApp = false;
        m_manualOverrideActive = false;
        const std::optional<Preset> previous = m_previousPresetId ? presetWithId(*m_previousPresetId) : std::nullopt;
        m_previousPresetId.reset();
        if (previous && (!selected || selected->id != previous->id)) {
            keepSelection(*previous);
            log(QStringLiteral("%1 Restored previous preset: '%2'").arg(tag, previous->name));
        } else if (selected) {
            // Nothing to go back to (none was selected before the context, it
            // is gone, or it is in use already): what is in use stays, now as
            // the user's own.
            if (AppState::shared().selectedPresetId() != json::uuidString(selected->id))
                keepSelection(*selected);
        }
        return;
    }

    // 4. The user's own choice stands while the rules point to the same preset.
    if (m_isInContextualApp && m_manualOverrideActive && m_lastSwitchedPresetId == target->id)
        return;

    // 5. Already selected.
    if (selected && selected->id == target->id) {
        if (!m_isInContextualApp) {
            m_lastSwitchedPresetId = target->id;
            m_isInContextualApp = true;
            m_manualOverrideActive = false;
        }
        return;
    }

    // 6. Switch; the preset from before the first context is kept.
    if (!m_isInContextualApp) {
        m_previousPresetId = selected ? std::optional<QUuid>(selected->id) : std::nullopt;
        log(QStringLiteral("%1 Saved previous preset: %2").arg(tag, selected ? selected->name : QStringLiteral("none")));
    }
    m_lastSwitchedPresetId = target->id;
    m_isInContextualApp = true;
    m_manualOverrideActive = false;
    selectAutomatically(*target);
    log(QStringLiteral("%1 Auto-switched to preset '%2' for '%3'").arg(tag, target->name, contextName));
}

void AppContextService::selectAutomatically(const Preset& preset)
{
    // In use while the rule applies, never stored: a quit in the rule's
    // program must not make its preset the one of every program at the next
    // start.
    m_isAutoSwitching = true;
    AppState::shared().selectPresetForContext(preset);
    m_isAutoSwitching = false;
}

void AppContextService::keepSelection(const Preset& preset)
{
    m_isAutoSwitching = true;
    AppState::shared().selectPreset(preset, false);
    m_isAutoSwitching = false;
}

void AppContextService::handlePresetChange()
{
    if (m_isAutoSwitching || !m_isInContextualApp)
        return;
    m_manualOverrideActive = true;
    log(QStringLiteral("%1 Manual override activated — user changed preset in contextual app").arg(tag));
}

} // namespace parlen
