#include "ui/history/HistoryPickerModel.h"

#include "base/Log.h"
#include "core/services/KeptRecordings.h"
#include "core/store/AppState.h"

#include <algorithm>

namespace parlen {

HistoryPickerModel::HistoryPickerModel()
{
    connect(&AppState::shared(), &AppState::historyChanged, this, &HistoryPickerModel::refilter);
    refilter();
}

HistoryPickerModel::~HistoryPickerModel()
{
    // Nothing listens any more; the deletions still count.
    disconnect(&AppState::shared(), nullptr, this, nullptr);
    blockSignals(true);
    commitDeletions();
}

bool HistoryPickerModel::matches(const DictationRecord& record, const QString& query)
{
    return query.isEmpty() || record.processedText.contains(query, Qt::CaseInsensitive);
}

void HistoryPickerModel::refilter()
{
    QList<DictationRecord> filtered;
    for (const DictationRecord& record : AppState::shared().history()) {
        const bool deleted = std::any_of(m_pendingDeletions.begin(), m_pendingDeletions.end(),
                                         [&](const DictationRecord& d) { return d.id == record.id; });
        if (!deleted && matches(record, m_searchText))
            filtered.append(record);
    }
    m_filtered = std::move(filtered);
    emit changed();
}

void HistoryPickerModel::setSearchText(const QString& text)
{
    if (text == m_searchText)
        return;
    m_searchText = text;
    m_selectedIndex = 0;
    refilter();
}

void HistoryPickerModel::setSelectedIndex(int index)
{
    if (index == m_selectedIndex)
        return;
    m_selectedIndex = index;
    emit changed();
}

std::optional<DictationRecord> HistoryPickerModel::selectedRecord() const
{
    if (m_selectedIndex < 0 || m_selectedIndex >= m_filtered.size())
        return std::nullopt;
    return m_filtered.at(m_selectedIndex);
}

void HistoryPickerModel::moveUp()
{
    if (m_selectedIndex > 0)
        setSelectedIndex(m_selectedIndex - 1);
}

void HistoryPickerModel::moveDown()
{
    if (m_selectedIndex < m_filtered.size() - 1)
        setSelectedIndex(m_selectedIndex + 1);
}

void HistoryPickerModel::insertSelected()
{
    if (const std::optional<DictationRecord> record = selectedRecord())
        insertRecord(*record);
}

void HistoryPickerModel::insertRecord(const DictationRecord& record)
{
    // A record that holds only a kept recording has no text to insert yet:
    // its recording is transcribed into it instead.
    if (KeptRecordings::holdsOnlyRecording(record)) {
        if (KeptRecordings::canBeTranscribed(record) && !KeptRecordings::shared().isTranscribing(record.id))
            KeptRecordings::shared().transcribe(record.id);
        return;
    }
    emit insertRequested(record.processedText);
}

bool HistoryPickerModel::deleteKey(bool withModifier)
{
    if (!m_searchText.isEmpty() && !withModifier)
        return false;
    if (const std::optional<DictationRecord> record = selectedRecord())
        deleteRecord(*record);
    return true;
}

void HistoryPickerModel::deleteRecord(const DictationRecord& record)
{
    m_pendingDeletions.append(record);
    refilter();
    if (m_selectedIndex >= m_filtered.size())
        setSelectedIndex(std::max(0, int(m_filtered.size()) - 1));
    emit undoChanged();
}

void HistoryPickerModel::undoDelete()
{
    if (m_pendingDeletions.isEmpty())
        return;
    const DictationRecord record = m_pendingDeletions.takeLast();
    refilter();
    const auto it = std::find_if(m_filtered.begin(), m_filtered.end(), [&](const DictationRecord& r) { return r.id == record.id; });
    if (it != m_filtered.end())
        setSelectedIndex(int(it - m_filtered.begin()));
    emit undoChanged();
}

void HistoryPickerModel::commitDeletions()
{
    if (m_pendingDeletions.isEmpty())
        return;
    const QList<DictationRecord> deletions = std::exchange(m_pendingDeletions, {});
    // The store deletes each record's saved recording with it.
    for (const DictationRecord& record : deletions)
        AppState::shared().deleteRecord(record.id);
    log(QStringLiteral("[TranscriptHistoryPicker] Deleted %1 records").arg(deletions.size()));
    emit undoChanged();
}

} // namespace parlen
