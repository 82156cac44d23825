#include "ui/onboarding/OnboardingView.h"

#include "base/Log.h"
#include "core/localization/LocalizationManager.h"
#include "core/services/AppDelegate.h"
#include "core/services/LocalWhisperService.h"
#include "core/store/AppState.h"
#include "core/system/ApiKeyCache.h"
#include "core/system/KeychainManager.h"
#include "core/system/PermissionsManager.h"
#include "input/HotKeyManager.h"
#include "platform/GlobalKeyMonitor.h"
#include "platform/SettingsStore.h"
#include "transcription/TranscriptionMode.h"
#include "ui/settings/OfflineModelSection.h"
#include "ui/shell/PermissionRequestView.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/shell/ShellIcons.h"
#include "ui/shell/ShellLabels.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDesktopServices>
#include <QFontDatabase>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QParallelAnimationGroup>
#include <QProgressBar>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace parlen {

namespace {

constexpr int transitionMs = 400;

const std::array<LocalizedString, 3> modelNames { LocalizedString::whisperSmallName, LocalizedString::whisperMediumName,
                                                  LocalizedString::whisperTurboName };
const std::array<LocalizedString, 3> modelDescriptions { LocalizedString::whisperSmallDesc, LocalizedString::whisperMediumDesc,
                                                         LocalizedString::whisperTurboDesc };

QColor accentColor(const QWidget* widget)
{
    return widget->palette().color(QPalette::Highlight);
}

QLabel* iconLabel(const QString& icon, int pixels, QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setPixmap(shellIcon(icon).pixmap(QSize(pixels, pixels), parent->devicePixelRatioF()));
    label->setAlignment(Qt::AlignCenter);
    label->setAccessibleName(QString());
    return label;
}

QLabel* centredText(const QString& text, int pixels, QFont::Weight weight, TextTone tone, QWidget* parent)
{
    QLabel* label = plainLabel(text, pixels, weight, tone, parent);
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    return label;
}

// A page's head: gap, symbol, title, description; `layout` gets them in order.
void addPageHead(QVBoxLayout* layout, QWidget* page, const QString& icon, LocalizedString title, LocalizedString description)
{
    layout->addSpacing(40);
    layout->addWidget(iconLabel(icon, 48, page));
    layout->addSpacing(16);
    layout->addWidget(centredText(L(title), 20, QFont::Bold, TextTone::primary, page));
    layout->addSpacing(8);
    QLabel* text = centredText(L(description), 13, QFont::Normal, TextTone::secondary, page);
    text->setContentsMargins(48, 0, 48, 0);
    layout->addWidget(text);
}

// The dots of the bar: the current page's larger and in the accent colour.
class PageDots : public QWidget {
public:
    PageDots(const int& current, QWidget* parent) : QWidget(parent), m_current(current)
    {
        setFixedSize(OnboardingView::totalPages * 6 + (OnboardingView::totalPages - 1) * 8 + 2, 10);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        qreal x = 1;
        for (int i = 0; i < OnboardingView::totalPages; ++i) {
            const bool current = i == m_current;
            const qreal size = current ? 8 : 6;
            QColor colour = current ? accentColor(this) : palette().color(QPalette::PlaceholderText);
            if (!current)
                colour.setAlphaF(0.3f);
            painter.setBrush(colour);
            painter.drawEllipse(QRectF(x + (6 - size) / 2, (height() - size) / 2, size, size));
            x += 6 + 8;
        }
    }

private:
    const int& m_current;
};

} // namespace

OnboardingView::OnboardingView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("onboardingView"));
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    m_pageArea = new QWidget(this);
    m_pageArea->setObjectName(QStringLiteral("onboardingPages"));
    root->addWidget(m_pageArea, 1);
    m_pages = { makeWelcomePage(), makePermissionsPage(), makeApiKeyPage(),
                makeOfflineModelPage(), makeTriggerKeysPage(), makeDonePage() };
    for (QWidget* page : m_pages)
        page->hide();
    m_pages[0]->show();

    root->addWidget(new SettingsDivider(0, 0, this));
    root->addWidget(makeNavigationBar());

    PermissionsManager& permissions = PermissionsManager::shared();
    connect(&permissions, &PermissionsManager::hasMicrophoneChanged, this, &OnboardingView::refreshBar);
    connect(&permissions, &PermissionsManager::hasAccessibilityChanged, this, &OnboardingView::refreshBar);
    LocalWhisperService& whisper = LocalWhisperService::shared();
    for (auto signal : { &LocalWhisperService::downloadedModelsChanged, &LocalWhisperService::downloadingModelChanged,
                         &LocalWhisperService::downloadProgressChanged, &LocalWhisperService::errorMessageChanged })
        connect(&whisper, signal, this, &OnboardingView::refreshModels);
    refreshModels();
    refreshPickers();
    refreshBar();
}

OnboardingView::~OnboardingView()
{
    if (m_transition)
        m_transition->stop();
}

// ---- pages ----

QWidget* OnboardingView::makeWelcomePage()
{
    auto* page = new QWidget(m_pageArea);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);
    layout->addWidget(iconLabel(QStringLiteral("parlen"), 68, page));
    layout->addSpacing(20);
    layout->addWidget(centredText(L(LocalizedString::welcomeToParlen), 24, QFont::Bold, TextTone::primary, page));
    layout->addSpacing(12);
    QLabel* description = centredText(L(LocalizedString::welcomeDescription), 13, QFont::Normal, TextTone::secondary, page);
    description->setContentsMargins(48, 0, 48, 0);
    layout->addWidget(description);
    layout->addStretch(1);
    return page;
}

QWidget* OnboardingView::makePermissionsPage()
{
    // The permission window's view without its own Continue: it polls every
    // 0.5 s for as long as it is on screen.
    return new PermissionRequestView(true, m_pageArea);
}

QWidget* OnboardingView::makeApiKeyPage()
{
    auto* page = new QWidget(m_pageArea);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    addPageHead(layout, page, QStringLiteral("key"), LocalizedString::onboardingSonioxTitle, LocalizedString::onboardingSonioxDescription);
    layout->addSpacing(32);

    auto* card = new RoundedPanel(page, 10);
    auto* row = new QHBoxLayout(card);
    row->setContentsMargins(16, 12, 16, 12);
    row->setSpacing(8);
    m_keyField = new QLineEdit(card);
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    m_keyField->setPlaceholderText(L(LocalizedString::onboardingKeyPlaceholder));
    m_keyField->setAccessibleName(L(LocalizedString::onboardingKeyPlaceholder));
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    m_keyField->setFont(sizedFont(mono, 13));
    row->addWidget(m_keyField, 1);
    m_eye = new QToolButton(card);
    m_eye->setAutoRaise(true);
    m_eye->setFocusPolicy(Qt::StrongFocus);
    m_eye->setIconSize(QSize(16, 16));
    row->addWidget(m_eye);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(48, 0, 48, 0);
    cardRow->addWidget(card);
    layout->addLayout(cardRow);

    m_keyNote = plainLabel(QString(), 11, QFont::Normal, TextTone::secondary, page);
    m_keyNote->setWordWrap(true);
    m_keyNote->setAlignment(Qt::AlignCenter);
    m_keyNote->setContentsMargins(48, 6, 48, 0);
    m_keyNote->hide();
    layout->addWidget(m_keyNote);

    layout->addSpacing(16);
    layout->addWidget(makeLink(L(LocalizedString::onboardingSonioxGetKey), page), 0, Qt::AlignHCenter);
    layout->addSpacing(12);
    layout->addWidget(centredText(L(LocalizedString::onboardingSonioxHelp), 11, QFont::Normal, TextTone::secondary, page));
    layout->addStretch(1);

    connect(m_keyField, &QLineEdit::textChanged, this, [this] {
        if (m_keyNote->property("isError").toBool())
            setKeyNote(QString(), false);
        refreshBar();
    });
    connect(m_eye, &QToolButton::clicked, this, [this] { setShowSonioxKey(!m_showSonioxKey); });
    setShowSonioxKey(false);
    return page;
}

QWidget* OnboardingView::makeOfflineModelPage()
{
    auto* page = new QWidget(m_pageArea);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    addPageHead(layout, page, QStringLiteral("download"), LocalizedString::onboardingOfflineTitle, LocalizedString::onboardingOfflineDescription);
    layout->addSpacing(24);

    auto* card = new RoundedPanel(page, 10);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (WhisperModelSize::Value size : WhisperModelSize::allCases) {
        ModelRow& model = m_models.at(size_t(size));
        model.row = new QWidget(card);
        auto* row = new QHBoxLayout(model.row);
        row->setContentsMargins(12, 10, 12, 10);
        row->setSpacing(12);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* nameLine = new QHBoxLayout;
        nameLine->setSpacing(6);
        model.name = plainLabel(L(modelNames.at(size_t(size))), 12, QFont::Medium, TextTone::primary, model.row);
        nameLine->addWidget(model.name);
        model.badge = plainLabel(L(LocalizedString::recommendedForHardware), 10, QFont::Medium, TextTone::primary, model.row);
        model.badge->setContentsMargins(6, 2, 6, 2);
        model.badge->setAutoFillBackground(true);
        QPalette badge = model.badge->palette();
        badge.setColor(QPalette::Window, accentColor(this));
        badge.setColor(QPalette::WindowText, Qt::white);
        model.badge->setPalette(badge);
        nameLine->addWidget(model.badge);
        nameLine->addStretch(1);
        texts->addLayout(nameLine);
        QLabel* details = plainLabel(QStringLiteral("%1 • %2").arg(whisperModelSizeText(size), L(modelDescriptions.at(size_t(size)))),
                                     11, QFont::Normal, TextTone::secondary, model.row);
        details->setObjectName(QStringLiteral("modelDetails"));
        texts->addWidget(details);
        row->addLayout(texts, 1);

        model.progress = new QProgressBar(model.row);
        model.progress->setRange(0, 1000);
        model.progress->setTextVisible(false);
        model.progress->setFixedWidth(60);
        row->addWidget(model.progress);
        model.percent = plainLabel(QString(), 11, QFont::Normal, TextTone::secondary, model.row);
        model.percent->setMinimumWidth(32);
        row->addWidget(model.percent);
        model.cancel = new QToolButton(model.row);
        model.cancel->setAutoRaise(true);
        model.cancel->setIcon(shellIcon(QStringLiteral("close-circle")));
        model.cancel->setAccessibleName(L(LocalizedString::cancel) + QLatin1Char(' ') + model.name->text());
        row->addWidget(model.cancel);
        model.check = new QLabel(model.row);
        model.check->setPixmap(shellIcon(QStringLiteral("check-circle")).pixmap(QSize(20, 20), devicePixelRatioF()));
        model.check->setAccessibleName(L(LocalizedString::granted));
        row->addWidget(model.check);
        model.download = new PrimaryButton(L(LocalizedString::download), model.row);
        model.download->setAccessibleName(L(LocalizedString::download) + QLatin1Char(' ') + model.name->text());
        row->addWidget(model.download);
        rows->addWidget(model.row);
        if (size != WhisperModelSize::largev3turbo) {
            rows->addWidget(new SettingsDivider(40, 0, card));
        }

        connect(model.cancel, &QToolButton::clicked, this, [] { LocalWhisperService::shared().cancelDownload(); });
        connect(model.download, &QPushButton::clicked, this, [size] { LocalWhisperService::shared().downloadModel(size); });
    }
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(48, 0, 48, 0);
    cardRow->addWidget(card);
    layout->addLayout(cardRow);

    m_modelError = new QLabel(page);
    m_modelError->setTextFormat(Qt::PlainText);
    m_modelError->setWordWrap(true);
    m_modelError->setContentsMargins(6, 6, 6, 6);
    m_modelError->setAutoFillBackground(true);
    QPalette error = m_modelError->palette();
    error.setColor(QPalette::WindowText, QColor(0xd7, 0x2c, 0x2c));
    error.setColor(QPalette::Window, QColor(0xd7, 0x2c, 0x2c, 38));
    m_modelError->setPalette(error);
    m_modelError->setFont(sizedFont(font(), 11));
    auto* errorRow = new QHBoxLayout;
    errorRow->setContentsMargins(48, 8, 48, 0);
    errorRow->addWidget(m_modelError);
    layout->addLayout(errorRow);
    layout->addStretch(1);
    return page;
}

QWidget* OnboardingView::makeTriggerKeysPage()
{
    auto* page = new QWidget(m_pageArea);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    addPageHead(layout, page, QStringLiteral("keyboard"), LocalizedString::onboardingSetupTitle, LocalizedString::onboardingSetupDescription);
    layout->addSpacing(32);

    auto* card = new RoundedPanel(page, 10);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    const auto addRow = [&](const QString& icon, LocalizedString label) {
        auto* row = new QWidget(card);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(16, 12, 16, 12);
        QLabel* symbol = iconLabel(icon, 16, row);
        symbol->setFixedWidth(28);
        line->addWidget(symbol);
        QLabel* text = plainLabel(L(label), 13, QFont::Medium, TextTone::primary, row);
        line->addWidget(text);
        line->addStretch(1);
        auto* picker = new QComboBox(row);
        picker->setFixedWidth(180);
        picker->setAccessibleName(text->text());
        text->setBuddy(picker); // screen readers here announce a list by its label relation
        line->addWidget(picker);
        rows->addWidget(row);
        return picker;
    };
    m_dictationPicker = addRow(QStringLiteral("microphone"), LocalizedString::dictationLabel);
    rows->addWidget(new SettingsDivider(52, 0, card));
    m_commandPicker = addRow(QStringLiteral("keyboard"), LocalizedString::commandsLabel);
    auto* cardRow = new QHBoxLayout;
    cardRow->setContentsMargins(48, 0, 48, 0);
    cardRow->addWidget(card);
    layout->addLayout(cardRow);
    layout->addSpacing(12);
    m_conflictNote = plainLabel(QString(), 12, QFont::Normal, TextTone::primary, page);
    m_conflictNote->setObjectName(QStringLiteral("desktopConflictNote"));
    m_conflictNote->setWordWrap(true);
    m_conflictNote->setContentsMargins(48, 0, 48, 0);
    QPalette warning = m_conflictNote->palette();
    warning.setColor(QPalette::WindowText, QColor(0xd7, 0x2c, 0x2c));
    m_conflictNote->setPalette(warning);
    m_conflictNote->setVisible(false);
    layout->addWidget(m_conflictNote);
    layout->addStretch(1);

    for (QComboBox* picker : { m_dictationPicker, m_commandPicker }) {
        connect(picker, &QComboBox::activated, this, [this, picker](int index) {
            const auto key = TriggerKey(picker->itemData(index).toInt());
            if (picker == m_dictationPicker)
                setSelectedDictationKey(key);
            else
                setSelectedCommandKey(key);
        });
    }
    return page;
}

QWidget* OnboardingView::makeDonePage()
{
    auto* page = new QWidget(m_pageArea);
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addStretch(1);
    m_doneIcon = iconLabel(QStringLiteral("check-circle"), 56, page);
    layout->addWidget(m_doneIcon);
    layout->addSpacing(20);
    m_doneTitle = centredText(L(LocalizedString::onboardingCompleteTitle), 24, QFont::Bold, TextTone::primary, page);
    m_doneTitle->setObjectName(QStringLiteral("doneTitle"));
    layout->addWidget(m_doneTitle);
    layout->addSpacing(12);
    m_doneDescription = centredText(L(LocalizedString::onboardingCompleteDescription), 13, QFont::Normal, TextTone::secondary, page);
    m_doneDescription->setContentsMargins(48, 0, 48, 0);
    layout->addWidget(m_doneDescription);
    layout->addSpacing(32);

    // Without a key or a model nothing can be dictated yet: the two ways to
    // get there instead of the tip.
    m_missingWays = new QWidget(page);
    auto* ways = new QHBoxLayout(m_missingWays);
    ways->setContentsMargins(48, 0, 48, 0);
    ways->setSpacing(12);
    ways->addStretch(1);
    m_enterKeyWay = new PrimaryButton(L(LocalizedString::errorEnterApiKey), m_missingWays);
    m_enterKeyWay->setObjectName(QStringLiteral("enterKeyWay"));
    m_downloadModelWay = new PrimaryButton(L(LocalizedString::onboardingDownloadOfflineModel), m_missingWays);
    m_downloadModelWay->setObjectName(QStringLiteral("downloadModelWay"));
    for (QPushButton* way : { m_enterKeyWay, m_downloadModelWay }) {
        way->setFocusPolicy(Qt::StrongFocus);
        way->setAccessibleName(way->text());
        ways->addWidget(way);
    }
    ways->addStretch(1);
    connect(m_enterKeyWay, &QPushButton::clicked, this, [this] {
        m_direction = NavigationDirection::backward;
        showPage(apiKeyPage);
    });
    connect(m_downloadModelWay, &QPushButton::clicked, this, [this] {
        m_direction = NavigationDirection::backward;
        showPage(offlineModelPage);
    });
    layout->addWidget(m_missingWays);

    auto* card = new RoundedPanel(page, 10);
    auto* tip = new QVBoxLayout(card);
    tip->setContentsMargins(16, 16, 16, 16);
    tip->setSpacing(8);
    auto* line = new QHBoxLayout;
    line->setSpacing(8);
    line->addWidget(iconLabel(QStringLiteral("bolt"), 14, card), 0, Qt::AlignTop);
    QLabel* text = plainLabel(L(LocalizedString::onboardingCompleteSonioxTip), 13, QFont::Medium, TextTone::primary, card);
    text->setWordWrap(true);
    line->addWidget(text, 1);
    tip->addLayout(line);
    tip->addWidget(makeLink(L(LocalizedString::onboardingSonioxGetKey), card), 0, Qt::AlignLeft);
    m_tip = new QWidget(page);
    m_tip->setObjectName(QStringLiteral("sonioxTip"));
    auto* cardRow = new QHBoxLayout(m_tip);
    cardRow->setContentsMargins(48, 0, 48, 0);
    cardRow->addWidget(card);
    layout->addWidget(m_tip);
    layout->addStretch(1);
    refreshDonePage();
    return page;
}

namespace {

// Flat buttons show no focus of their own: a ring marks the keyboard's place.
void showFocusRing(QPushButton* flat)
{
    flat->setStyleSheet(QStringLiteral("QPushButton { border: 2px solid transparent; border-radius: 6px; padding: 4px 10px; outline: none; }"
                                       "QPushButton:focus { border-color: palette(highlight); }"));
}

} // namespace

QPushButton* OnboardingView::makeLink(const QString& text, QWidget* parent)
{
    auto* link = new QPushButton(QStringLiteral("↗ ") + text, parent);
    link->setFlat(true);
    link->setCursor(Qt::PointingHandCursor);
    link->setAccessibleName(text);
    QPalette palette = link->palette();
    palette.setColor(QPalette::ButtonText, accentColor(this));
    link->setPalette(palette);
    link->setFont(sizedFont(link->font(), 13));
    showFocusRing(link);
    connect(link, &QPushButton::clicked, this, [] { QDesktopServices::openUrl(sonioxWebsite); });
    return link;
}

QWidget* OnboardingView::makeNavigationBar()
{
    auto* bar = new QWidget(this);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(20, 16, 20, 16);

    m_back = new QPushButton(QStringLiteral("‹ ") + L(LocalizedString::back), bar);
    m_back->setFlat(true);
    m_back->setAccessibleName(L(LocalizedString::back));
    QPalette secondary = m_back->palette();
    secondary.setColor(QPalette::ButtonText, secondary.color(QPalette::PlaceholderText));
    m_back->setPalette(secondary);
    // Hidden on the first page, but its place is kept so the dots stay put.
    QSizePolicy keep = m_back->sizePolicy();
    keep.setRetainSizeWhenHidden(true);
    m_back->setSizePolicy(keep);
    m_back->setMinimumWidth(100);
    row->addWidget(m_back);
    row->addStretch(1);
    m_dots = new PageDots(m_currentPage, bar);
    m_dots->setAccessibleName(QStringLiteral("%1 / %2").arg(1).arg(totalPages));
    row->addWidget(m_dots);
    row->addStretch(1);

    m_skip = new QPushButton(L(LocalizedString::skipStep), bar);
    m_skip->setFlat(true);
    m_skip->setPalette(secondary);
    m_skip->setFont(sizedFont(m_skip->font(), 13));
    m_skip->setMinimumWidth(60);
    row->addWidget(m_skip);
    m_continue = new PrimaryButton(L(LocalizedString::continueButton), bar);
    m_continue->setMinimumWidth(100);
    row->addWidget(m_continue);
    m_finish = new PrimaryButton(L(LocalizedString::finish), bar);
    m_finish->setMinimumWidth(100);
    row->addWidget(m_finish);
    for (QPushButton* flat : { m_back, m_skip })
        showFocusRing(flat);
    for (QPushButton* button : { m_back, m_skip, m_continue, m_finish }) {
        button->setFocusPolicy(Qt::StrongFocus);
        if (button->accessibleName().isEmpty())
            button->setAccessibleName(button->text());
    }

    connect(m_back, &QPushButton::clicked, this, &OnboardingView::goToPreviousPage);
    connect(m_skip, &QPushButton::clicked, this, [this] {
        if (m_currentPage == 1)
            m_skippedPermissions = true;
        goToNextPage();
    });
    connect(m_continue, &QPushButton::clicked, this, [this] {
        if (m_currentPage == 2)
            saveSonioxKeyAndContinue();
        else
            goToNextPage();
    });
    connect(m_finish, &QPushButton::clicked, this, &OnboardingView::completeOnboarding);
    return bar;
}

// ---- state ----

void OnboardingView::setSelectedDictationKey(TriggerKey key)
{
    m_selectedDictationKey = key;
    refreshPickers();
}

void OnboardingView::setSelectedCommandKey(TriggerKey key)
{
    m_selectedCommandKey = key;
    refreshPickers();
}

QString OnboardingView::sonioxApiKey() const
{
    return m_keyField->text();
}

void OnboardingView::setSonioxApiKey(const QString& key)
{
    m_keyField->setText(key);
}

void OnboardingView::setShowSonioxKey(bool show)
{
    m_showSonioxKey = show;
    m_keyField->setEchoMode(show ? QLineEdit::Normal : QLineEdit::Password);
    m_eye->setIcon(shellIcon(show ? QStringLiteral("eye-slash") : QStringLiteral("eye")));
    m_eye->setAccessibleName(L(show ? LocalizedString::hideKey : LocalizedString::showKey));
    m_eye->setToolTip(m_eye->accessibleName());
}

QString OnboardingView::keyNote() const
{
    return m_keyNote->isHidden() ? QString() : m_keyNote->text();
}

void OnboardingView::setKeyNote(const QString& text, bool isError)
{
    // What was said last stands: a read of the stored key still under way says nothing after it.
    ++m_keyNoteRead;
    m_keyNote->setText(text);
    m_keyNote->setVisible(!text.isEmpty());
    m_keyNote->setProperty("isError", isError);
    QPalette palette = m_keyNote->palette();
    palette.setColor(QPalette::WindowText, isError ? QColor(0xd7, 0x2c, 0x2c) : palette.color(QPalette::PlaceholderText));
    m_keyNote->setPalette(palette);
}

QString OnboardingView::progressText(int model) const
{
    const ModelRow& row = m_models.at(size_t(model));
    return row.percent->isHidden() ? QString() : row.percent->text();
}

bool OnboardingView::showsDownloaded(int model) const
{
    return !m_models.at(size_t(model)).check->isHidden();
}

QString OnboardingView::modelErrorText() const
{
    return m_modelError->isHidden() ? QString() : m_modelError->text();
}

// ---- actions ----

void OnboardingView::loadTriggerKeys()
{
    // The key a fresh profile gets is the one shown here, and Finish stores it.
    HotKeyManager::decideFreshProfileKey();
    const AppState& store = AppState::shared();
    m_selectedDictationKey = triggerKeyFromRawValue(store.triggerKey()).value_or(TriggerKey::rightCommand);
    m_selectedCommandKey = triggerKeyFromRawValue(store.commandTriggerKey()).value_or(TriggerKey::fn);
    m_boundByDesktop = triggerKeysBoundByDesktop();
    refreshPickers();
}

void OnboardingView::goToNextPage()
{
    if (m_currentPage >= totalPages - 1)
        return;
    m_direction = NavigationDirection::forward;
    showPage(m_currentPage + 1);
}

void OnboardingView::goToPreviousPage()
{
    if (m_currentPage <= 0)
        return;
    m_direction = NavigationDirection::backward;
    showPage(m_currentPage - 1);
}

void OnboardingView::saveSonioxKeyAndContinue()
{
    const QString key = sonioxApiKey().trimmed();
    if (key.isEmpty() || m_savingKey)
        return;
    m_savingKey = true;
    refreshBar();
    // runs on by itself
    [](QPointer<OnboardingView> view, QString key, int page) -> QCoro::Task<> {
        // Written without holding up the window: the keyring may ask to be unlocked meanwhile.
        // A named task: GCC 12 destroys the temporaries of a co_await expression twice.
        QCoro::Task<bool> saving = KeychainManager::saveAwaited(KeychainManager::sonioxAccount, key);
        const bool saved = co_await std::move(saving);
        if (!view)
            co_return;
        view->m_savingKey = false;
        view->refreshBar();
        // A key the keyring did not take is not passed over in silence: the
        // page says so and stays, so the user can unlock the keyring or skip.
        if (!saved) {
            view->setKeyNote(L(LocalizedString::onboardingKeySaveFailed), true);
            co_return;
        }
        log(QStringLiteral("[Onboarding] Soniox API key stored"));
        view->setKeyNote(QString(), false);
        // Only from the page the key was typed on: the user may have gone back meanwhile.
        if (view->m_currentPage == page)
            view->goToNextPage();
    }(this, key, m_currentPage);
}

void OnboardingView::completeOnboarding()
{
    const double holdDelay = AppState::shared().holdDelay();
    HotKeyManager::shared().updateSettings(m_selectedDictationKey, m_selectedCommandKey, holdDelay);
    SettingsStore::shared().setValue(completedKey, true);
    log(QStringLiteral("[Onboarding] Onboarding completed"));
    if (AppDelegate* delegate = AppDelegate::shared())
        delegate->onboardingDidComplete();
}

// ---- pages on screen ----

void OnboardingView::showPage(int index)
{
    finishTransition();
    QWidget* from = m_pages.at(size_t(m_currentPage));
    QWidget* to = m_pages.at(size_t(index));
    m_currentPage = index;
    const QRect area = m_pageArea->rect();
    const int offset = (m_direction == NavigationDirection::forward ? 1 : -1) * area.width();
    to->setGeometry(area.translated(offset, 0));
    to->show();
    to->raise();
    pageAppeared(index);
    refreshBar();
    m_dots->update();
    m_dots->setAccessibleName(QStringLiteral("%1 / %2").arg(index + 1).arg(totalPages));
    emit currentPageChanged(index);

    // The new page slides in from the side it comes from and fades in; the
    // old one slides out to the other side and fades out.
    auto* group = new QParallelAnimationGroup(this);
    const auto slide = [&](QWidget* page, QPoint start, QPoint end, qreal opacityStart, qreal opacityEnd) {
        auto* move = new QPropertyAnimation(page, "pos", group);
        move->setDuration(transitionMs);
        move->setEasingCurve(QEasingCurve::OutCubic);
        move->setStartValue(start);
        move->setEndValue(end);
        auto* effect = new QGraphicsOpacityEffect(page);
        effect->setOpacity(opacityStart);
        page->setGraphicsEffect(effect);
        auto* fade = new QPropertyAnimation(effect, "opacity", group);
        fade->setDuration(transitionMs);
        fade->setStartValue(opacityStart);
        fade->setEndValue(opacityEnd);
        group->addAnimation(move);
        group->addAnimation(fade);
    };
    slide(to, QPoint(offset, 0), QPoint(0, 0), 0.0, 1.0);
    if (from != to)
        slide(from, QPoint(0, 0), QPoint(-offset, 0), 1.0, 0.0);
    QPointer<QWidget> leaving(from);
    QPointer<QWidget> arriving(to);
    connect(group, &QAbstractAnimation::finished, this, [this, leaving, arriving] {
        if (leaving && leaving != m_pages.at(size_t(m_currentPage))) {
            leaving->hide();
            leaving->setGraphicsEffect(nullptr);
        }
        if (arriving) {
            arriving->setGraphicsEffect(nullptr);
            arriving->setGeometry(m_pageArea->rect());
        }
    });
    m_transition = group;
    group->start(QAbstractAnimation::DeleteWhenStopped);
}

void OnboardingView::finishTransition()
{
    if (m_transition)
        m_transition->setCurrentTime(m_transition->totalDuration());
    if (m_transition)
        m_transition->stop();
}

void OnboardingView::pageAppeared(int index)
{
    if (index == 2)
        apiKeyPageAppeared();
    else if (index == 3)
        LocalWhisperService::shared().refreshDownloadedModels();
    else if (index == donePage)
        refreshDonePage();
}

bool OnboardingView::canDictate(bool hasModeKey)
{
    // The key the selected transcription mode sends, or an on-device model
    // (one on its way counts: it is there by the first dictation or soon after).
    if (hasModeKey)
        return true;
    const LocalWhisperService& whisper = LocalWhisperService::shared();
    return !whisper.downloadedModels().isEmpty() || whisper.downloadingModel().has_value();
}

void OnboardingView::refreshDonePage()
{
    const TranscriptionMode mode = transcriptionModeFromSetting(AppState::shared().transcriptionMode());
    const QString modeAccount = mode == TranscriptionMode::soniox ? KeychainManager::sonioxAccount
                                                                  : KeychainManager::openAIAccount;
    const quint64 refresh = ++m_doneRefresh;
    // runs on by itself
    [](QPointer<OnboardingView> view, QString modeAccount, quint64 refresh) -> QCoro::Task<> {
        ApiKeyCache& keys = ApiKeyCache::shared();
        const ApiKeyCache::Answer modeKey = co_await keys.read(modeAccount);
        const ApiKeyCache::Answer sonioxKey = co_await keys.read(KeychainManager::sonioxAccount);
        // A newer refresh (another mode, a key typed since) has the last word.
        if (view && view->m_doneRefresh == refresh)
            view->showDonePage(modeKey.present(), sonioxKey.present());
    }(this, modeAccount, refresh);
}

void OnboardingView::showDonePage(bool hasModeKey, bool hasSonioxKey)
{
    const bool ready = canDictate(hasModeKey);
    // The warning in orange: the plain symbol is black, lost on a dark window.
    m_doneIcon->setPixmap(ready ? shellIcon(QStringLiteral("check-circle")).pixmap(QSize(56, 56), devicePixelRatioF())
                                : tintedPixmap(shellIcon(QStringLiteral("warning")), QSize(56, 56), AppColors::orange(),
                                               devicePixelRatioF()));
    m_doneTitle->setText(L(ready ? LocalizedString::onboardingCompleteTitle : LocalizedString::onboardingMissingTitle));
    m_doneDescription->setText(
        L(ready ? LocalizedString::onboardingCompleteDescription : LocalizedString::onboardingMissingDescription));
    m_missingWays->setVisible(!ready);
    // The tip asks for a Soniox key: not of a user who has one.
    m_tip->setVisible(ready && !hasSonioxKey);
}

void OnboardingView::apiKeyPageAppeared()
{
    const quint64 reading = ++m_keyNoteRead;
    // runs on by itself
    [](QPointer<OnboardingView> view, quint64 reading) -> QCoro::Task<> {
        // Read without holding up the window: the keyring may ask to be unlocked meanwhile.
        const ApiKeyCache::Answer stored = co_await ApiKeyCache::shared().read(KeychainManager::sonioxAccount);
        if (!view || view->m_keyNoteRead != reading)
            co_return;
        // The stored key stays in the keyring: the page only says that there is one.
        if (stored.present()) {
            const QString key = stored.key.trimmed();
            const QString ending = key.size() >= 12 ? key.right(4) : QStringLiteral("…");
            view->setKeyNote(L(LocalizedString::onboardingKeyStored).arg(ending), false);
        } else if (stored.status == SecretStatus::unavailable) {
            view->setKeyNote(L(LocalizedString::onboardingKeyringUnavailable), true);
        } else {
            view->setKeyNote(QString(), false);
        }
    }(this, reading);
}

void OnboardingView::refreshBar()
{
    const PermissionsManager& permissions = PermissionsManager::shared();
    const bool last = m_currentPage == totalPages - 1;
    const bool permissionsMissing = m_currentPage == 1 && !(permissions.hasMicrophone() && permissions.hasAccessibility());
    const bool optionalStep = m_currentPage == 2 || m_currentPage == 3;
    m_back->setVisible(m_currentPage > 0);
    m_finish->setVisible(last);
    m_skip->setVisible(!last && (permissionsMissing || optionalStep));
    m_continue->setVisible(!last && !permissionsMissing);
    bool enabled = true;
    if (m_currentPage == 2)
        enabled = !sonioxApiKey().trimmed().isEmpty() && !m_savingKey;
    else if (m_currentPage == 3)
        enabled = !LocalWhisperService::shared().downloadedModels().isEmpty();
    m_continue->setEnabled(enabled);
}

void OnboardingView::refreshModels()
{
    const LocalWhisperService& whisper = LocalWhisperService::shared();
    const WhisperModelSize recommended = WhisperModelSize::recommendedForThisMachine();
    for (WhisperModelSize::Value size : WhisperModelSize::allCases) {
        ModelRow& model = m_models.at(size_t(size));
        const bool downloaded = whisper.downloadedModels().contains(size);
        const bool downloading = whisper.downloadingModel() == WhisperModelSize(size);
        const bool compatible = WhisperModelSize(size).isRecommendedForThisMachine();
        model.badge->setVisible(recommended == size);
        auto* dim = qobject_cast<QGraphicsOpacityEffect*>(model.row->graphicsEffect());
        if (!compatible && !dim) {
            dim = new QGraphicsOpacityEffect(model.row);
            dim->setOpacity(0.5);
            model.row->setGraphicsEffect(dim);
        } else if (compatible && dim) {
            model.row->setGraphicsEffect(nullptr);
        }
        model.progress->setVisible(downloading);
        model.percent->setVisible(downloading);
        model.cancel->setVisible(downloading);
        model.check->setVisible(!downloading && downloaded);
        model.download->setVisible(!downloading && !downloaded);
        model.download->setEnabled(compatible && !whisper.downloadingModel());
        if (downloading) {
            const double progress = std::clamp(whisper.downloadProgress(), 0.0, 1.0);
            model.progress->setValue(int(std::lround(progress * 1000)));
            model.percent->setText(QStringLiteral("%1%").arg(int(std::floor(progress * 100 + 1e-9))));
        }
    }
    const std::optional<QString> error = whisper.errorMessage();
    m_modelError->setText(error.value_or(QString()));
    m_modelError->setVisible(error.has_value() && !error->isEmpty());
    refreshBar();
}

void OnboardingView::refreshPickers()
{
    const auto fill = [this](QComboBox* picker, TriggerKey selected, TriggerKey other) {
        const QSignalBlocker block(picker);
        picker->clear();
        for (TriggerKey key : allTriggerKeys()) {
            if (key == other)
                continue;
            // Holding a key the desktop acts on alone would open its menu as
            // well (the one chosen still shows, with the note below).
            if (key != selected && m_boundByDesktop.contains(key))
                continue;
            // Fn only where the keyboard reports it (a stored choice still shows).
            if (key == TriggerKey::fn && key != selected && !GlobalKeyMonitor::shared().hasFunctionKey())
                continue;
            picker->addItem(triggerKeyLocalizedName(key), int(key));
            if (key == selected)
                picker->setCurrentIndex(picker->count() - 1);
        }
    };
    fill(m_dictationPicker, m_selectedDictationKey, m_selectedCommandKey);
    fill(m_commandPicker, m_selectedCommandKey, m_selectedDictationKey);
    std::optional<TriggerKey> conflicting;
    for (TriggerKey key : { m_selectedDictationKey, m_selectedCommandKey }) {
        if (!conflicting && m_boundByDesktop.contains(key))
            conflicting = key;
    }
    if (conflicting)
        m_conflictNote->setText(L(LocalizedString::triggerKeyUsedByDesktop).arg(triggerKeyLocalizedName(*conflicting)));
    m_conflictNote->setVisible(conflicting.has_value());
}

// ---- events ----

void OnboardingView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    loadTriggerKeys();
    m_pages.at(size_t(m_currentPage))->setGeometry(m_pageArea->rect());
}

void OnboardingView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    finishTransition();
    for (QWidget* page : m_pages)
        page->setGeometry(m_pageArea->rect());
}

void OnboardingView::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        if (auto* focused = qobject_cast<QAbstractButton*>(focusWidget()); focused && focused->isVisible() && focused->isEnabled()) {
            focused->click();
        } else {
            for (QPushButton* primary : { m_finish, m_continue }) {
                if (primary->isVisible() && primary->isEnabled()) {
                    primary->click();
                    break;
                }
            }
        }
        event->accept();
        return;
    case Qt::Key_Escape:
        window()->close();
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

} // namespace parlen
