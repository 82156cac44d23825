#include "ui/settings/OfflineModelSection.h"

#include "core/localization/LocalizationManager.h"
#include "core/services/DictationControl.h"
#include "core/store/AppState.h"
#include "platform/MachineFacts.h"
#include "processing/LocalModel.h"
#include "processing/ModelDownloadService.h"
#include "transcription/GgmlLocalWhisperService.h"
#include "ui/settings/SettingsWidgets.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>

namespace parlen {

namespace {

struct SpeechModelTexts {
    LocalizedString name;
    QString size; // of this engine's model file
    LocalizedString description;
};

SpeechModelTexts textsOf(WhisperModelSize model)
{
    switch (model) {
    case WhisperModelSize::small:
        return { LocalizedString::whisperSmallName, whisperModelSizeText(model), LocalizedString::whisperSmallDesc };
    case WhisperModelSize::medium:
        return { LocalizedString::whisperMediumName, whisperModelSizeText(model), LocalizedString::whisperMediumDesc };
    case WhisperModelSize::largev3turbo:
        return { LocalizedString::whisperTurboName, whisperModelSizeText(model), LocalizedString::whisperTurboDesc };
    }
    return {};
}

// "~490 MB • Fast and lightweight", in the caption font and the secondary colour.
QWidget* detailLine(const QString& size, const QString& description, QWidget* parent)
{
    auto* line = new QWidget(parent);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    for (const QString& text : { size, QStringLiteral("•"), description })
        row->addWidget(makeLabel(text, AppFont::caption(), line, QPalette::PlaceholderText));
    row->addStretch(1);
    return line;
}

// Page 0: the download button; page 1: the delete button; page 2: the progress with its cancel button.
struct ModelActions {
    QStackedWidget* stack;
    PrimaryButton* download;
    SymbolButton* remove;
    QWidget* progressBox;
    QProgressBar* progress;
    QLabel* percent;
    SymbolButton* cancel;
};

ModelActions makeActions(QWidget* parent)
{
    ModelActions actions {};
    actions.stack = new QStackedWidget(parent);
    actions.stack->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    actions.download = new PrimaryButton(L(LocalizedString::download), actions.stack);
    actions.download->setFont(AppFont::caption());
    actions.download->setObjectName(QStringLiteral("downloadButton"));
    auto* downloadBox = new QWidget(actions.stack);
    auto* downloadRow = new QHBoxLayout(downloadBox);
    downloadRow->setContentsMargins(0, 0, 0, 0);
    downloadRow->addStretch(1);
    downloadRow->addWidget(actions.download);
    actions.stack->addWidget(downloadBox);

    actions.remove = new SymbolButton(QStringLiteral("trash"), 14, AppColors::red(), actions.stack);
    actions.remove->setObjectName(QStringLiteral("deleteButton"));
    actions.remove->setToolTip(L(LocalizedString::deleteModel));
    actions.remove->setAccessibleName(L(LocalizedString::deleteModel));
    auto* removeBox = new QWidget(actions.stack);
    auto* removeRow = new QHBoxLayout(removeBox);
    removeRow->setContentsMargins(0, 0, 0, 0);
    removeRow->addStretch(1);
    removeRow->addWidget(actions.remove);
    actions.stack->addWidget(removeBox);

    actions.progressBox = new QWidget(actions.stack);
    auto* progressRow = new QHBoxLayout(actions.progressBox);
    progressRow->setContentsMargins(0, 0, 0, 0);
    progressRow->setSpacing(8);
    actions.progress = new QProgressBar(actions.progressBox);
    actions.progress->setRange(0, 1000);
    actions.progress->setTextVisible(false);
    actions.progress->setFixedSize(60, 6);
    progressRow->addWidget(actions.progress);
    QFont digits = AppFont::caption();
    actions.percent = makeLabel(QString(), digits, actions.progressBox, QPalette::PlaceholderText);
    actions.percent->setMinimumWidth(QFontMetrics(digits).horizontalAdvance(QStringLiteral("100%")));
    progressRow->addWidget(actions.percent);
    actions.cancel = new SymbolButton(QStringLiteral("xmark-circle"), 14, QPalette::PlaceholderText, actions.progressBox);
    actions.cancel->setObjectName(QStringLiteral("cancelButton"));
    actions.cancel->setToolTip(L(LocalizedString::cancelDownload));
    actions.cancel->setAccessibleName(L(LocalizedString::cancelDownload));
    progressRow->addWidget(actions.cancel);
    actions.stack->addWidget(actions.progressBox);
    return actions;
}

void showProgress(QProgressBar* bar, QLabel* percent, double progress)
{
    bar->setValue(int(std::clamp(progress, 0.0, 1.0) * 1000));
    percent->setText(downloadPercentText(progress));
}

void paintRoundedBackground(QWidget* widget, const QColor& color, qreal radius)
{
    if (color.alpha() == 0)
        return;
    QPainter painter(widget);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawRoundedRect(QRectF(widget->rect()), radius, radius);
}

} // namespace

// ---- speech-model row ----

WhisperModelRow::WhisperModelRow(WhisperModelSize model, QWidget* parent) : QWidget(parent), m_model(model)
{
    setObjectName(QStringLiteral("modelRow_") + model.rawValue());
    setAttribute(Qt::WA_Hover);
    const SpeechModelTexts texts = textsOf(model);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* title = new QHBoxLayout;
    title->setSpacing(6);
    m_name = makeLabel(L(texts.name), AppFont::bodyMedium(), this);
    title->addWidget(m_name);
    m_badge = makeLabel(L(LocalizedString::recommendedForHardware), AppFont::font(10, QFont::Medium), this);
    m_badge->setObjectName(QStringLiteral("recommendationBadge"));
    m_badge->setContentsMargins(6, 2, 6, 2);
    m_badge->setAutoFillBackground(true);
    title->addWidget(m_badge);
    title->addStretch(1);
    column->addLayout(title);
    column->addWidget(detailLine(texts.size, L(texts.description), this));
    row->addLayout(column, 1);

    const ModelActions actions = makeActions(this);
    m_actions = actions.stack;
    m_download = actions.download;
    m_delete = actions.remove;
    m_progressBox = actions.progressBox;
    m_progress = actions.progress;
    m_percent = actions.percent;
    m_cancel = actions.cancel;
    row->addWidget(m_actions);

    connect(m_download, &QPushButton::clicked, this, [model = m_model] {
        // Awaited inside the service; the click returns at once.
        [](WhisperModelSize size) -> QCoro::Task<> { co_await LocalWhisperService::shared().downloadModel(size); }(model);
    });
    connect(m_delete, &QAbstractButton::clicked, this, [this] { LocalWhisperService::shared().deleteModel(m_model); });
    connect(m_cancel, &QAbstractButton::clicked, this, [] { LocalWhisperService::shared().cancelDownload(); });
}

void WhisperModelRow::refresh(bool recommended)
{
    const LocalWhisperService& engine = LocalWhisperService::shared();
    m_downloaded = engine.downloadedModels().contains(m_model);
    m_active = engine.activeModel() == m_model;
    const bool downloading = engine.downloadingModel() == m_model;
    m_name->setForegroundRole(m_active ? QPalette::WindowText : QPalette::PlaceholderText);
    m_badge->setVisible(recommended);
    QPalette badgePalette = m_badge->palette();
    badgePalette.setColor(QPalette::Window, AppColors::accent(palette()));
    badgePalette.setColor(QPalette::WindowText, Qt::white);
    m_badge->setPalette(badgePalette);
    if (downloading) {
        showProgress(m_progress, m_percent, engine.downloadProgress());
        m_actions->setCurrentWidget(m_progressBox);
    } else if (m_downloaded) {
        // The model in use cannot be removed under a running transcription.
        m_delete->setEnabled(!(m_active && (engine.isTranscribing() || engine.isStreaming())));
        m_actions->setCurrentIndex(1);
    } else {
        m_download->setEnabled(!engine.downloadingModel().has_value());
        m_actions->setCurrentIndex(0);
    }
    setCursor(m_downloaded && !m_active ? Qt::PointingHandCursor : Qt::ArrowCursor);
    update();
}

QWidget* WhisperModelRow::currentAction() const
{
    switch (m_actions->currentIndex()) {
    case 0:
        return m_download;
    case 1:
        return m_delete;
    default:
        return m_progressBox;
    }
}

void WhisperModelRow::paintEvent(QPaintEvent*)
{
    QColor fill = Qt::transparent;
    if (m_active)
        fill = AppColors::withAlpha(AppColors::green(), 0.15);
    else if (m_hovered && m_downloaded)
        fill = AppColors::hoverFill(palette());
    paintRoundedBackground(this, fill, 6);
}

void WhisperModelRow::mouseReleaseEvent(QMouseEvent* event)
{
    QWidget::mouseReleaseEvent(event);
    if (event->button() != Qt::LeftButton || !rect().contains(event->position().toPoint()))
        return;
    if (m_downloaded && !m_active)
        LocalWhisperService::shared().activateModel(m_model);
}

void WhisperModelRow::enterEvent(QEnterEvent* event)
{
    QWidget::enterEvent(event);
    m_hovered = true;
    update();
}

void WhisperModelRow::leaveEvent(QEvent* event)
{
    QWidget::leaveEvent(event);
    m_hovered = false;
    update();
}

// ---- local-model row ----

LocalModelRow::LocalModelRow(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("localModelRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    const LocalModelType model = LocalModelType::qwen25_7b;
    column->addWidget(makeLabel(localModelDisplayName(model), AppFont::bodyMedium(), this));
    column->addWidget(detailLine(localModelSizeText(model), L(LocalizedString::localModelDescription), this));
    row->addLayout(column, 1);
    const ModelActions actions = makeActions(this);
    m_actions = actions.stack;
    m_download = actions.download;
    m_delete = actions.remove;
    m_progressBox = actions.progressBox;
    m_progress = actions.progress;
    m_percent = actions.percent;
    m_cancel = actions.cancel;
    row->addWidget(m_actions);
    connect(m_download, &QPushButton::clicked, this, [model] { ModelDownloadService::shared().downloadModel(model); });
    connect(m_delete, &QAbstractButton::clicked, this, [model] { ModelDownloadService::shared().deleteModel(model); });
    connect(m_cancel, &QAbstractButton::clicked, this, [] { ModelDownloadService::shared().cancelDownload(); });
}

void LocalModelRow::refresh()
{
    const ModelDownloadService& service = ModelDownloadService::shared();
    const LocalModelType model = LocalModelType::qwen25_7b;
    const ModelDownloadState state = service.downloadState(model);
    if (state.kind == ModelDownloadState::Kind::downloading) {
        showProgress(m_progress, m_percent, state.progress);
        m_actions->setCurrentWidget(m_progressBox);
    } else if (QFileInfo::exists(localModelPath(model))) {
        m_actions->setCurrentIndex(1);
    } else {
        m_download->setEnabled(!service.currentDownload().has_value());
        m_actions->setCurrentIndex(0);
    }
}

QWidget* LocalModelRow::currentAction() const
{
    switch (m_actions->currentIndex()) {
    case 0:
        return m_download;
    case 1:
        return m_delete;
    default:
        return m_progressBox;
    }
}

void LocalModelRow::paintEvent(QPaintEvent*)
{
    paintRoundedBackground(this, AppColors::controlBackground(palette()), 8);
}

// ---- the card ----

namespace {
// The speech-model list's rounded plate.
class ModelList : public QWidget {
public:
    explicit ModelList(QWidget* parent) : QWidget(parent) { }

protected:
    void paintEvent(QPaintEvent*) override { paintRoundedBackground(this, AppColors::controlBackground(palette()), 8); }
};

QVBoxLayout* subsection(const QString& caption, QWidget* parent, QVBoxLayout* cardLayout)
{
    auto* box = new QWidget(parent);
    auto* column = new QVBoxLayout(box);
    column->setContentsMargins(16, 10, 16, 10);
    column->setSpacing(6);
    column->addWidget(makeLabel(caption, AppFont::bodyMedium(), box));
    cardLayout->addWidget(box);
    return column;
}
} // namespace

OfflineModelSection::OfflineModelSection(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* group = new SettingsGroup(L(LocalizedString::offlineMode), this);
    layout->addWidget(group);

    m_switch = new ToggleSwitch;
    m_switch->setObjectName(QStringLiteral("offlineSwitch"));
    connect(m_switch, &QAbstractButton::clicked, this, &OfflineModelSection::setOffline);
    group->addRow(new SettingsRow(L(LocalizedString::workOffline), m_switch));

    m_area = new QWidget;
    m_area->setObjectName(QStringLiteral("offlineModelArea"));
    auto* area = new QVBoxLayout(m_area);
    area->setContentsMargins(0, 0, 0, 0);
    area->setSpacing(0);

    m_warning = new QWidget(m_area);
    m_warning->setObjectName(QStringLiteral("processorWarning"));
    auto* warningOuter = new QVBoxLayout(m_warning);
    warningOuter->setContentsMargins(16, 0, 16, 8);
    auto* warningPlate = new QWidget(m_warning);
    warningPlate->setAutoFillBackground(true);
    QPalette plate = warningPlate->palette();
    plate.setColor(QPalette::Window, AppColors::withAlpha(AppColors::orange(), 0.15));
    warningPlate->setPalette(plate);
    auto* warningRow = new QHBoxLayout(warningPlate);
    warningRow->setContentsMargins(16, 8, 16, 8);
    warningRow->setSpacing(6);
    warningRow->addWidget(new SymbolView(QStringLiteral("warning"), 12, AppColors::orange(), warningPlate), 0, Qt::AlignTop);
    auto* warningText = makeLabel(L(LocalizedString::offlineSlowerOnIntel), AppFont::caption(), warningPlate, QPalette::PlaceholderText);
    warningText->setWordWrap(true);
    warningRow->addWidget(warningText, 1);
    warningOuter->addWidget(warningPlate);
    area->addWidget(m_warning);

    area->addWidget(new SettingsDivider);
    QVBoxLayout* speech = subsection(L(LocalizedString::speechToText), m_area, area);
    auto* list = new ModelList(m_area);
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    for (WhisperModelSize::Value size : WhisperModelSize::allCases) {
        auto* row = new WhisperModelRow(size, list);
        rows->addWidget(row);
        m_rows.emplace(size, row);
        if (size != WhisperModelSize::largev3turbo)
            rows->addWidget(new SettingsDivider(40, 0, list));
    }
    speech->addWidget(list);
    m_error = makeLabel(QString(), AppFont::caption(), m_area);
    m_error->setObjectName(QStringLiteral("modelError"));
    m_error->setWordWrap(true);
    m_error->setContentsMargins(6, 6, 6, 6);
    m_error->setAutoFillBackground(true);
    speech->addWidget(m_error);

    area->addWidget(new SettingsDivider);
    QVBoxLayout* text = subsection(L(LocalizedString::textProcessing), m_area, area);
    m_localRow = new LocalModelRow(m_area);
    text->addWidget(m_localRow);
    group->addRow(m_area);

    AppState& store = AppState::shared();
    connect(&store, &AppState::offlineModeEnabledChanged, this, &OfflineModelSection::refresh);
    connect(&store, &AppState::isAutoOfflineChanged, this, &OfflineModelSection::refresh);
    LocalWhisperService& engine = LocalWhisperService::shared();
    for (auto signal : { &LocalWhisperService::downloadedModelsChanged, &LocalWhisperService::activeModelChanged,
                         &LocalWhisperService::downloadingModelChanged, &LocalWhisperService::downloadProgressChanged,
                         &LocalWhisperService::errorMessageChanged, &LocalWhisperService::isTranscribingChanged,
                         &LocalWhisperService::isStreamingChanged })
        connect(&engine, signal, this, &OfflineModelSection::refresh);
    ModelDownloadService& downloads = ModelDownloadService::shared();
    connect(&downloads, &ModelDownloadService::downloadStatesChanged, this, &OfflineModelSection::refresh);
    connect(&downloads, &ModelDownloadService::currentDownloadChanged, this, &OfflineModelSection::refresh);

    // The files may have changed since the services last looked.
    engine.refreshDownloadedModels();
    downloads.refreshStates();
    refresh();
}

void OfflineModelSection::setOffline(bool offline)
{
    AppState& store = AppState::shared();
    const bool stillOffline = !offline && store.isAutoOffline();
    store.setOfflineModeEnabled(offline);
    // With the network gone the program stays offline: no online notice then.
    if (offline)
        DictationControl::shared().showOfflineIndicator();
    else if (!stillOffline)
        DictationControl::shared().showOnlineIndicator();
    refresh();
}

void OfflineModelSection::refresh()
{
    const AppState& store = AppState::shared();
    const bool offline = store.offlineModeEnabled() || store.isAutoOffline();
    m_switch->setChecked(offline);
    // The models are listed whatever the switch says: a new user looks for
    // them here before working offline is even a question.
    m_warning->setVisible(!MachineFacts::current().runsOnDeviceEnginesWell);
    const WhisperModelSize recommended = WhisperModelSize::recommendedForThisMachine();
    for (const auto& [size, row] : m_rows)
        row->refresh(size == recommended);
    const std::optional<QString> error = LocalWhisperService::shared().errorMessage();
    m_error->setVisible(error.has_value());
    if (error) {
        m_error->setText(*error);
        QPalette palette = m_error->palette();
        palette.setColor(QPalette::Window, AppColors::withAlpha(AppColors::red(), 0.15));
        palette.setColor(QPalette::WindowText, AppColors::red());
        m_error->setPalette(palette);
    }
    m_localRow->refresh();
}

} // namespace parlen
