#pragma once
// The offline card of the Models page: the offline switch and, while offline
// work is in effect (switched on, or automatic because the network is gone),
// the on-device speech models — recommended one marked, download with
// progress and cancel, delete, a click on a downloaded row makes it active —
// and the local language model that applies styles offline.
//
// The card keeps nothing of its own: it shows what the store and the two
// model services publish and follows them while it is shown.

#include "core/services/LocalWhisperService.h"
#include "transcription/ModelSizeText.h"

#include <QWidget>

#include <map>

class QLabel;
class QProgressBar;
class QStackedWidget;

namespace parlen {

class PrimaryButton;
class SymbolButton;
class ToggleSwitch;

// The row of one on-device speech model.
class WhisperModelRow : public QWidget {
    Q_OBJECT
public:
    explicit WhisperModelRow(WhisperModelSize model, QWidget* parent = nullptr);

    WhisperModelSize model() const { return m_model; }
    // Redraws from the engine's published values.
    void refresh(bool recommended);
    bool isActive() const { return m_active; }
    bool isHovered() const { return m_hovered; }
    QLabel* recommendationBadge() const { return m_badge; }
    PrimaryButton* downloadButton() const { return m_download; }
    SymbolButton* deleteButton() const { return m_delete; }
    SymbolButton* cancelButton() const { return m_cancel; }
    QProgressBar* progressBar() const { return m_progress; }
    QLabel* percentLabel() const { return m_percent; }
    // The shown action: the download button, the delete button or the progress.
    QWidget* currentAction() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    WhisperModelSize m_model;
    bool m_active = false;
    bool m_downloaded = false;
    bool m_hovered = false;
    QLabel* m_name = nullptr;
    QLabel* m_badge = nullptr;
    QStackedWidget* m_actions = nullptr;
    PrimaryButton* m_download = nullptr;
    SymbolButton* m_delete = nullptr;
    QWidget* m_progressBox = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_percent = nullptr;
    SymbolButton* m_cancel = nullptr;
};

// The row of the local language model.
class LocalModelRow : public QWidget {
    Q_OBJECT
public:
    explicit LocalModelRow(QWidget* parent = nullptr);
    void refresh();
    PrimaryButton* downloadButton() const { return m_download; }
    SymbolButton* deleteButton() const { return m_delete; }
    SymbolButton* cancelButton() const { return m_cancel; }
    QLabel* percentLabel() const { return m_percent; }
    QWidget* currentAction() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QStackedWidget* m_actions = nullptr;
    PrimaryButton* m_download = nullptr;
    SymbolButton* m_delete = nullptr;
    QWidget* m_progressBox = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_percent = nullptr;
    SymbolButton* m_cancel = nullptr;
};

class OfflineModelSection : public QWidget {
    Q_OBJECT
public:
    explicit OfflineModelSection(QWidget* parent = nullptr);

    ToggleSwitch* offlineSwitch() const { return m_switch; }
    // Everything below the switch; shown while offline work is in effect.
    QWidget* modelArea() const { return m_area; }
    QWidget* processorWarning() const { return m_warning; }
    WhisperModelRow* modelRow(WhisperModelSize model) const { return m_rows.at(model); }
    LocalModelRow* localModelRow() const { return m_localRow; }
    QLabel* errorLabel() const { return m_error; }

private:
    void setOffline(bool offline);
    void refresh();

    ToggleSwitch* m_switch = nullptr;
    QWidget* m_area = nullptr;
    QWidget* m_warning = nullptr;
    std::map<WhisperModelSize, WhisperModelRow*> m_rows;
    QLabel* m_error = nullptr;
    LocalModelRow* m_localRow = nullptr;
};

} // namespace parlen
