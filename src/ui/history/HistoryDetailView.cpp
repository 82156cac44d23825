#include "ui/history/HistoryDetailView.h"

#include "ui/history/HistoryFormatting.h"
#include "ui/history/HistoryViews.h"
#include "ui/settings/SettingsWidgets.h"

#include "core/localization/LocalizationManager.h"
#include "core/localization/LocalizedNumbers.h"
#include "core/services/KeptRecordings.h"
#include "core/store/AppState.h"

#include <QGridLayout>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace parlen {

namespace {

// The change-style button (and the one that transcribes a kept recording): a
// symbol and a text in the accent colour on a faint accent fill.
class ChangeStyleButton : public QAbstractButton {
public:
    explicit ChangeStyleButton(QWidget* parent, QString icon = QStringLiteral("wand"),
                               const QString& text = L(LocalizedString::changeStyle))
        : QAbstractButton(parent)
        , m_icon(std::move(icon))
    {
        (void)historyIcon(m_icon);
        setText(text);
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setAttribute(Qt::WA_Hover);
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(AppFont::font(12, QFont::Medium));
        return QSize(14 * 2 + 13 + 6 + metrics.horizontalAdvance(text()), 8 * 2 + std::max(13, metrics.height()));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor accent = AppColors::accent(palette());
        if (!isEnabled())
            accent = AppColors::tertiaryLabel(palette());
        QPainterPath path;
        path.addRoundedRect(rect(), 8, 8);
        painter.fillPath(path, AppColors::withAlpha(accent, underMouse() && isEnabled() ? 0.18 : 0.10));
        painter.drawPixmap(14, height() / 2 - 6, tintedPixmap(historyIcon(m_icon), QSize(13, 13), accent, devicePixelRatioF()));
        painter.setFont(AppFont::font(12, QFont::Medium));
        painter.setPen(accent);
        painter.drawText(rect().adjusted(14 + 13 + 6, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(AppColors::withAlpha(accent, 0.6), 2));
            painter.drawPath(path);
        }
    }

private:
    QString m_icon;
};

// What a record that holds only a kept recording says instead of a
// transcription: its note, or that the recording is gone. The program's own
// words, so nothing to copy.
class KeptRecordingNote : public QWidget {
public:
    KeptRecordingNote(const QString& text, QWidget* parent) : QWidget(parent)
    {
        (void)historyIcon(QStringLiteral("waveform"));
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(8);
        auto* heading = new QHBoxLayout;
        heading->setSpacing(6);
        heading->addWidget(new SymbolView(QStringLiteral("waveform"), 13, QPalette::PlaceholderText, this));
        heading->addWidget(
            makeLabel(L(LocalizedString::keptRecordingTitle), AppFont::font(12, QFont::Medium), this, QPalette::PlaceholderText));
        heading->addStretch();
        column->addLayout(heading);
        m_block = new QWidget(this);
        auto* block = new QVBoxLayout(m_block);
        block->setContentsMargins(12, 12, 12, 12);
        m_text = makeLabel(text, AppFont::body(), m_block, QPalette::PlaceholderText);
        m_text->setObjectName(QStringLiteral("keptRecordingNote"));
        m_text->setWordWrap(true);
        block->addWidget(m_text);
        m_block->installEventFilter(this);
        column->addWidget(m_block);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_block && event->type() == QEvent::Paint) {
            QPainter painter(m_block);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            const QRectF area = QRectF(m_block->rect()).adjusted(0.25, 0.25, -0.25, -0.25);
            path.addRoundedRect(area, 10, 10);
            painter.fillPath(path, palette().color(QPalette::Base));
            painter.setPen(QPen(AppColors::separator(palette()), 0.5));
            painter.drawPath(path);
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    QWidget* m_block = nullptr;
    QLabel* m_text = nullptr;
};

} // namespace

HistoryDetailView::HistoryDetailView(DictationRecord record, QWidget* parent)
    : QDialog(parent)
    , m_record(std::move(record))
{
    setWindowTitle(L(LocalizedString::historyDetail));
    setFixedSize(480, 600);
    setAttribute(Qt::WA_DeleteOnClose);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 12, 12, 12);
    header->addWidget(makeLabel(L(LocalizedString::historyDetail), AppFont::font(13, QFont::DemiBold), this));
    header->addStretch();
    auto* close = new SymbolButton(QStringLiteral("clear"), 18, QPalette::PlaceholderText, this);
    close->setToolTip(L(LocalizedString::close));
    close->setAccessibleName(L(LocalizedString::close));
    connect(close, &QAbstractButton::clicked, this, &QDialog::reject);
    header->addWidget(close);
    column->addLayout(header);
    column->addWidget(new SettingsDivider(0, 0, this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    auto* blocks = new QVBoxLayout(content);
    blocks->setContentsMargins(16, 16, 16, 16);
    blocks->setSpacing(16);

    // When and how.
    auto* info = new QHBoxLayout;
    info->setSpacing(12);
    auto* date = new QHBoxLayout;
    date->setSpacing(4);
    date->addWidget(new SymbolView(QStringLiteral("calendar"), 12, QPalette::PlaceholderText, content));
    date->addWidget(makeLabel(mediumDateTimeText(m_record.date), AppFont::font(12), content, QPalette::PlaceholderText));
    info->addLayout(date);
    for (const HistoryBadge& badge :
         historyRecordBadges(m_record.isOffline, m_record.transcriptionModel, m_record.presetName, palette()))
        info->addWidget(new HistoryBadgeView(badge, content));
    info->addStretch();
    blocks->addLayout(info);

    // The figures.
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(12);
    grid->addWidget(new DetailStatCard(L(LocalizedString::recordingDuration), decimalText(m_record.durationSeconds, 1),
                                       QStringLiteral("s"), QStringLiteral("timer"), content),
                    0, 0);
    grid->addWidget(new DetailStatCard(L(LocalizedString::totalWords), QString::number(m_record.wordCount),
                                       std::nullopt, QStringLiteral("text-words"), content),
                    0, 1);
    grid->addWidget(new DetailStatCard(L(LocalizedString::speed), formatFixed(recordWordsPerMinute(m_record), 0),
                                       L(LocalizedString::wordsPerMin), QStringLiteral("speedometer"), content),
                    1, 0);
    grid->addWidget(new DetailStatCard(L(LocalizedString::characters), QString::number(m_record.characterCount),
                                       std::nullopt, QStringLiteral("doc-text"), content),
                    1, 1);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    blocks->addLayout(grid);

    // The saved recording.
    if (m_record.hasAudioFile()) {
        auto* audio = new QHBoxLayout;
        audio->setSpacing(12);
        audio->addWidget(new RecordingPlayButton(*m_record.audioFileName, content));
        audio->addWidget(makeLabel(L(LocalizedString::audioAvailable), AppFont::caption(), content,
                                   QPalette::PlaceholderText));
        audio->addStretch();
        blocks->addLayout(audio);
    }

    if (KeptRecordings::holdsOnlyRecording(m_record)) {
        // No text came of this dictation: its recording can be transcribed
        // (while it is still there); nothing to re-format or copy.
        if (KeptRecordings::canBeTranscribed(m_record)) {
            m_transcribe = new ChangeStyleButton(content, QStringLiteral("doc-text"),
                                                 L(LocalizedString::keptRecordingTranscribe));
            connect(m_transcribe, &QAbstractButton::clicked, this, [this] { KeptRecordings::shared().transcribe(m_record.id); });
            blocks->addWidget(m_transcribe);
            connect(&KeptRecordings::shared(), &KeptRecordings::transcribingChanged, this,
                    &HistoryDetailView::followTranscription);
        }
        blocks->addWidget(new KeptRecordingNote(KeptRecordings::noteShown(m_record), content));
    } else {
        m_changeStyle = new ChangeStyleButton(content);
        connect(m_changeStyle, &QAbstractButton::clicked, this, &HistoryDetailView::showStylePicker);
        blocks->addWidget(m_changeStyle);

        blocks->addWidget(new CopyableTextBox(L(LocalizedString::originalTranscription), QStringLiteral("mic"),
                                              m_record.originalText, palette().color(QPalette::Base), content));
        if (m_record.processedText != m_record.originalText) {
            blocks->addWidget(new CopyableTextBox(L(LocalizedString::resultText), QStringLiteral("doc-text"),
                                                  m_record.processedText,
                                                  AppColors::withAlpha(AppColors::accent(palette()), 0.10), content));
        }
    }
    blocks->addStretch();
    scroll->setWidget(content);
    column->addWidget(scroll, 1);

    m_overlay = new ReformatOverlay(this);
    followTranscription();
}

bool HistoryDetailView::isTranscribing() const
{
    return KeptRecordings::shared().isTranscribing(m_record.id);
}

void HistoryDetailView::followTranscription()
{
    if (!m_transcribe)
        return;
    const bool running = isTranscribing();
    m_transcribe->setEnabled(!running);
    const QString text = L(running ? LocalizedString::processingTranscribing : LocalizedString::keptRecordingTranscribe);
    m_transcribe->setText(text);
    m_transcribe->setAccessibleName(text);
    m_transcribe->updateGeometry();
    if (running) {
        m_sawTranscription = true;
        return;
    }
    if (!m_sawTranscription)
        return;
    m_sawTranscription = false;
    // Its text is in the record now: the detail of the note has done its
    // work (as after a re-format). A failure leaves it open.
    const QList<DictationRecord>& history = AppState::shared().history();
    const auto now = std::find_if(history.begin(), history.end(), [&](const DictationRecord& r) { return r.id == m_record.id; });
    if (now != history.end() && !KeptRecordings::holdsOnlyRecording(*now))
        accept();
}

StylePickerSheet* HistoryDetailView::stylePicker() const
{
    return m_picker;
}

void HistoryDetailView::showStylePicker()
{
    if (m_isReformatting || m_picker)
        return;
    QPointer<HistoryDetailView> self(this);
    auto onSelect = [self](const Preset& preset) {
        if (self)
            self->startReformat(preset);
    };
    m_picker = new StylePickerSheet(reformatPresets(), onSelect, this);
    m_picker->setWindowModality(Qt::WindowModal);
    m_picker->open();
}

void HistoryDetailView::startReformat(const Preset& preset)
{
    setReformatting(true);
    QCoro::Task<bool> task = reformatHistoryRecord(m_record, preset, QStringLiteral("[HistoryDetailReformat] Error: "));
    QCoro::connect(std::move(task), this, [this](bool rewritten) {
        setReformatting(false);
        if (rewritten)
            accept();
    });
}

void HistoryDetailView::setReformatting(bool value)
{
    m_isReformatting = value;
    if (m_changeStyle)
        m_changeStyle->setEnabled(!value);
    m_overlay->setVisible(value);
}

} // namespace parlen
