// The user's library: loading it at start-up (with the migrations of older
// forms), editing it, writing it back with a short debounce and queueing the
// changes for sync, and keeping the built-in texts in the interface language.
#include "core/store/AppState.h"

#include "base/Clock.h"
#include "base/Json.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/store/StoredList.h"
#include "core/sync/CloudSyncEngine.h"
#include "core/text/CodePoints.h"
#include "platform/SettingsStore.h"
#include "core/sync/EditClock.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>

#include <map>

namespace parlen {

namespace {

const QString presetsKey = QStringLiteral("presets");
const QString dictionaryKey = QStringLiteral("dictionary");
const QString textExpansionsKey = QStringLiteral("textExpansions");
const QString appStateTag = QStringLiteral("[AppState]");

// The identity of a built-in preset, stable across interface languages.
using BuiltInIdentity = QString;
const BuiltInIdentity transcriptionIdentity = QStringLiteral("transcription");

// Which built-in a stored built-in preset stands for: its store id; without
// one (the transcription preset, or data of older versions) the built-in of
// the same name. The transcription preset has no store id, so its name in any
// interface language stands for it (the language may have changed since it
// was stored). Any other built-in stands for none and is dropped.
std::optional<BuiltInIdentity> identityOf(const Preset& preset, const QList<Preset>& builtIns)
{
    if (preset.storeId)
        return *preset.storeId;
    for (const Preset& builtIn : builtIns) {
        if (builtIn.name == preset.name)
            return builtIn.storeId.value_or(transcriptionIdentity);
    }
    LocalizationManager& texts = LocalizationManager::shared();
    for (AppLanguage language : allAppLanguages) {
        if (preset.name == texts.text(LocalizedString::presetTranscriptionName, language))
            return transcriptionIdentity;
    }
    return std::nullopt;
}

BuiltInIdentity identityOfBuiltIn(const Preset& builtIn)
{
    return builtIn.storeId.value_or(transcriptionIdentity);
}

// A built-in preset with the texts of `builtIn` and the identity and switch of a stored one.
Preset rebuiltPreset(const Preset& builtIn, const QUuid& id, bool isEnabled)
{
    return Preset::make({
        .id = id,
        .name = builtIn.name,
        .shortName = builtIn.shortName,
        .description = builtIn.description,
        .systemPrompt = builtIn.systemPrompt,
        .icon = builtIn.icon,
        .isDefault = true,
        .isEnabled = isEnabled,
        .translationTargetLanguage = std::nullopt,
        .storeId = builtIn.storeId,
        .modifiedAt = std::nullopt,
    });
}

// The default key an expansion written with older placeholder names stands for.
std::optional<QString> legacyDefaultKey(const QString& expandedText)
{
    const QString text = expandedText.toLower();
    const auto has = [&](const char16_t* placeholder) { return text.contains(QString::fromUtf16(placeholder)); };
    if (has(u"{datum}") && !has(u"{čas}") && !has(u"{cas}"))
        return QStringLiteral("date");
    if (has(u"{čas}") || has(u"{cas}") || has(u"{time}"))
        return (has(u"{datum}") || has(u"{dátum}") || has(u"{date}")) ? QStringLiteral("datetime") : QStringLiteral("time");
    if (has(u"{schránka}") || has(u"{schranka}") || has(u"{clipboard}"))
        return QStringLiteral("clipboard");
    return std::nullopt;
}

struct DefaultExpansionTexts {
    const char* key;
    LocalizedString trigger;
    QList<LocalizedString> text; // joined by one space
    LocalizedString note;
};

const QList<DefaultExpansionTexts>& defaultExpansionTexts()
{
    using S = LocalizedString;
    static const QList<DefaultExpansionTexts> table = {
        { "date", S::expansionDateTrigger, { S::varDateLong }, S::expansionDateNote },
        { "time", S::expansionTimeTrigger, { S::varTime }, S::expansionTimeNote },
        { "datetime", S::expansionDateTimeTrigger, { S::varDateLong, S::varTime }, S::expansionDateTimeNote },
    };
    return table;
}

QString joinedText(const QList<LocalizedString>& keys, const std::function<QString(LocalizedString)>& text)
{
    QStringList parts;
    for (LocalizedString key : keys)
        parts << text(key);
    return parts.join(QLatin1Char(' '));
}

// A text of a default expansion is the user's own unless it reads exactly
// like the default text in one of the interface languages.
bool isUnchangedDefaultText(const QString& value, const std::function<QString(AppLanguage)>& defaultIn)
{
    for (AppLanguage language : allAppLanguages) {
        if (value == defaultIn(language))
            return true;
    }
    return false;
}

// Entries arrive from the editor, sync, backups and stored files alike. The
// invisible characters that steer or split text (a right-to-left mark, an
// override, a word joiner, a soft hyphen, tag characters) would be written
// into the user's text wherever an entry matches: they are taken out of every
// entry that comes in. A joiner or non-joiner inside a word is its spelling
// and stays; of the rest only what belongs to an emoji of an expansion's text
// stays (a joiner, a presentation selector, a subdivision flag's tags), as
// part of the picture; the words and trigger phrases that are matched against
// speech keep none.
bool removeInvisibleCharacters(DictionaryEntry& entry)
{
    QString word = text::withoutInvisibleFormatCharacters(entry.word);
    if (word.size() == entry.word.size())
        return false;
    entry.word = std::move(word);
    return true;
}

bool removeInvisibleCharacters(TextExpansion& expansion)
{
    QString trigger = text::withoutInvisibleFormatCharacters(expansion.triggerPhrase);
    QString expanded = text::withoutInvisibleFormatCharacters(expansion.expandedText, true);
    if (trigger.size() == expansion.triggerPhrase.size() && expanded.size() == expansion.expandedText.size())
        return false;
    expansion.triggerPhrase = std::move(trigger);
    expansion.expandedText = std::move(expanded);
    return true;
}

// Cleans every element of `list` (copying the list only when one changes);
// logs how many changed and returns their ids.
template <typename T>
QSet<QUuid> removeInvisibleCharacters(QList<T>& list, const QString& what)
{
    QSet<QUuid> changed;
    for (qsizetype i = 0; i < list.size(); ++i) {
        T copy = list.at(i);
        if (removeInvisibleCharacters(copy)) {
            changed.insert(copy.id);
            list[i] = std::move(copy);
        }
    }
    if (!changed.isEmpty())
        log(QStringLiteral("[AppState] Removed invisible formatting characters from %1: %2").arg(what).arg(changed.size()));
    return changed;
}

void selectFirstMatching(AppState& state, std::optional<Preset>& selected, const QList<Preset>& presets,
                         const std::function<bool(const Preset&)>& accept)
{
    selected.reset();
    for (const Preset& preset : presets) {
        if (accept(preset)) {
            selected = preset;
            break;
        }
    }
    state.setSelectedPresetId(selected ? json::uuidString(selected->id) : QString());
}

} // namespace

// ---- loading ----

void AppState::connectLanguageRefresh()
{
    if (m_languageRefreshConnected)
        return;
    m_languageRefreshConnected = true;
    connect(&LocalizationManager::shared(), &LocalizationManager::builtInTextsRefreshRequested, this, [this] {
        refreshDefaultPresetsLocalization();
        refreshTextExpansionsLocalization();
    });
}

void AppState::loadPresets()
{
    // From now on the built-in texts follow the interface language.
    connectLanguageRefresh();

    const storedLists::StoredList<Preset> stored = storedLists::readList<Preset>(
        presetsKey, QStringLiteral("preset"),
        [](const QJsonValue& element, QString* error) { return Preset::fromJson(element, json::DateFormat::SecondsSince2001, error); },
        appStateTag);

    if (stored.items.isEmpty()) {
        m_presets = Preset::defaultPresets();
        log(QStringLiteral("[AppState] Loading default presets (%1 presets)").arg(m_presets.size()));
        emit presetsChanged();
        // A list that could not be read stays stored until the user changes the presets.
        if (!stored.stored || stored.readable)
            savePresets(true);
        return;
    }

    log(QStringLiteral("[AppState] Loaded %1 presets from storage").arg(stored.items.size()));
    const QList<Preset> builtIns = Preset::defaultPresets();
    QSet<BuiltInIdentity> builtInIdentities;
    for (const Preset& builtIn : builtIns)
        builtInIdentities.insert(identityOfBuiltIn(builtIn));

    // Stored built-ins are paired with the current ones by identity, not by
    // their (translated) names; only their id and switch are kept.
    std::map<BuiltInIdentity, std::pair<QUuid, bool>> remembered;
    QList<Preset> userPresets;
    for (const Preset& preset : stored.items) {
        if (!preset.isDefault) {
            userPresets.append(preset);
            continue;
        }
        const std::optional<BuiltInIdentity> identity = identityOf(preset, builtIns);
        if (identity && builtInIdentities.contains(*identity))
            remembered[*identity] = { preset.id, preset.isEnabled };
    }

    QList<Preset> result;
    for (const Preset& builtIn : builtIns) {
        const auto it = remembered.find(identityOfBuiltIn(builtIn));
        result.append(it == remembered.end() ? builtIn : rebuiltPreset(builtIn, it->second.first, it->second.second));
    }
    result += userPresets;
    log(QStringLiteral("[AppState] Final presets: %1 (%2 built-in, %3 user)")
            .arg(result.size())
            .arg(builtIns.size())
            .arg(userPresets.size()));
    m_presets = std::move(result);
    emit presetsChanged();
    savePresets(true);
}

void AppState::migrateEmailPreset()
{
    const QString emailName = L(LocalizedString::presetEmailName);
    for (const Preset& preset : std::as_const(m_presets)) {
        if (preset.isDefault && (preset.storeId == Preset::emailStoreId || preset.name == emailName)) {
            log(QStringLiteral("[AppState] Email preset already exists, skipping migration"));
            return;
        }
    }
}

void AppState::removeOldPromptPreset()
{
    // Only the old built-in goes: a preset of the user's own that happens to
    // carry the old built-in's name stays.
    const QString promptName = L(LocalizedString::presetPromptName);
    const qsizetype removed = m_presets.removeIf([&](const Preset& preset) {
        return preset.storeId == Preset::oldPromptStoreId || (preset.isDefault && preset.name == promptName);
    });
    if (removed == 0)
        return;
    emit presetsChanged();
    savePresets(true);
    log(QStringLiteral("[AppState] Removed AI Prompt preset (%1 removed)").arg(removed));
}

void AppState::loadDictionary()
{
    storedLists::StoredList<DictionaryEntry> stored = storedLists::readList<DictionaryEntry>(
        dictionaryKey, QStringLiteral("dictionary entry"), [](const QJsonValue& element, QString* error) {
            return DictionaryEntry::fromJson(element, json::DateFormat::SecondsSince2001, error);
        }, appStateTag);
    if (!stored.readable)
        return;
    m_dictionary = std::move(stored.items);
    const QSet<QUuid> cleaned = removeInvisibleCharacters(m_dictionary, QStringLiteral("dictionary entries"));
    emit dictionaryChanged();
    if (!cleaned.isEmpty())
        saveDictionary(true, cleaned);
}

QList<TextExpansion> AppState::defaultTextExpansions()
{
    LocalizationManager& texts = LocalizationManager::shared();
    const auto text = [&](LocalizedString key) { return texts.text(key); };
    QList<TextExpansion> defaults;
    for (const DefaultExpansionTexts& d : defaultExpansionTexts()) {
        defaults.append(TextExpansion(QUuid::createUuid(), text(d.trigger), joinedText(d.text, text), true, text(d.note),
                                      true, QString::fromLatin1(d.key)));
    }
    return defaults;
}

void AppState::loadTextExpansions()
{
    const storedLists::StoredList<TextExpansion> stored = storedLists::readList<TextExpansion>(
        textExpansionsKey, QStringLiteral("text expansion"), [](const QJsonValue& element, QString* error) {
            return TextExpansion::fromJson(element, json::DateFormat::SecondsSince2001, error);
        }, appStateTag);

    if (stored.items.isEmpty()) {
        m_textExpansions = defaultTextExpansions();
        emit textExpansionsChanged();
        if (!stored.stored || stored.readable)
            saveTextExpansions(true);
        log(QStringLiteral("[AppState] Loaded default text expansions"));
        return;
    }

    QList<TextExpansion> items = stored.items;
    removeInvisibleCharacters(items, QStringLiteral("text expansions"));
    QList<TextExpansion> result;
    QSet<QString> defaultKeys;
    for (const TextExpansion& expansion : std::as_const(items)) {
        if (expansion.defaultKey) {
            defaultKeys.insert(*expansion.defaultKey);
            result.append(expansion);
            continue;
        }
        // Only entries written before expansions carried a modification date
        // can use the old placeholder names: the user's own expansions made
        // since (which always have one) stay theirs, whatever they hold.
        const std::optional<QString> key
            = expansion.modifiedAt ? std::nullopt : legacyDefaultKey(expansion.expandedText);
        if (!key) {
            result.append(expansion);
            continue;
        }
        // Written with the old placeholder names: it becomes the default of
        // that key, keeping the user's texts.
        defaultKeys.insert(*key);
        result.append(TextExpansion(expansion.id, expansion.triggerPhrase, expansion.expandedText, expansion.isEnabled,
                                    expansion.note, true, *key));
    }
    for (const TextExpansion& missing : defaultTextExpansions()) {
        if (defaultKeys.contains(*missing.defaultKey))
            continue;
        result.append(missing);
        log(QStringLiteral("[AppState] Added missing default text expansion: %1").arg(*missing.defaultKey));
    }
    m_textExpansions = std::move(result);
    emit textExpansionsChanged();
    saveTextExpansions(true);
    log(QStringLiteral("[AppState] Loaded %1 text expansions (migrated)").arg(m_textExpansions.size()));
}

// ---- the interface language ----

void AppState::refreshDefaultPresetsLocalization()
{
    const QList<Preset> builtIns = Preset::defaultPresets();
    for (Preset& preset : m_presets) {
        if (!preset.isDefault)
            continue;
        const std::optional<BuiltInIdentity> identity = identityOf(preset, builtIns);
        for (const Preset& builtIn : builtIns) {
            if (identity && identityOfBuiltIn(builtIn) == *identity) {
                preset = rebuiltPreset(builtIn, preset.id, preset.isEnabled);
                break;
            }
        }
    }
    if (m_selectedPreset && m_selectedPreset->isDefault) {
        for (const Preset& preset : std::as_const(m_presets)) {
            if (preset.id == m_selectedPreset->id) {
                m_selectedPreset = preset;
                emit selectedPresetChanged();
                break;
            }
        }
    }
    log(QStringLiteral("[AppState] Refreshed default presets localization"));
    emit presetsChanged();
    // Stored at once, so the new names are what the next start finds.
    savePresets(true);
}

void AppState::refreshTextExpansionsLocalization()
{
    LocalizationManager& texts = LocalizationManager::shared();
    for (TextExpansion& expansion : m_textExpansions) {
        if (!expansion.isDefault || !expansion.defaultKey)
            continue;
        const DefaultExpansionTexts* defaults = nullptr;
        for (const DefaultExpansionTexts& d : defaultExpansionTexts()) {
            if (*expansion.defaultKey == QLatin1String(d.key))
                defaults = &d;
        }
        if (!defaults)
            continue; // "clipboard" has no default
        // Each text follows the language only while the user has not changed it.
        const auto refreshed = [&](const QString& value, const std::function<QString(AppLanguage)>& defaultIn) {
            return isUnchangedDefaultText(value, defaultIn) ? defaultIn(texts.currentLanguage()) : value;
        };
        const QString trigger = refreshed(expansion.triggerPhrase,
                                          [&](AppLanguage language) { return texts.text(defaults->trigger, language); });
        const QString text = refreshed(expansion.expandedText, [&](AppLanguage language) {
            return joinedText(defaults->text, [&](LocalizedString key) { return texts.text(key, language); });
        });
        const QString note
            = refreshed(expansion.note, [&](AppLanguage language) { return texts.text(defaults->note, language); });
        if (trigger == expansion.triggerPhrase && text == expansion.expandedText && note == expansion.note)
            continue;
        expansion = TextExpansion(expansion.id, trigger, text, expansion.isEnabled, note, true, expansion.defaultKey);
    }
    saveTextExpansions(true);
    log(QStringLiteral("[AppState] Refreshed text expansions localization"));
    emit textExpansionsChanged();
}

// ---- editing ----

void AppState::setPresets(QList<Preset> presets)
{
    m_presets = std::move(presets);
    emit presetsChanged();
}

void AppState::setDictionary(QList<DictionaryEntry> dictionary)
{
    removeInvisibleCharacters(dictionary, QStringLiteral("dictionary entries"));
    m_dictionary = std::move(dictionary);
    emit dictionaryChanged();
}

void AppState::setTextExpansions(QList<TextExpansion> textExpansions)
{
    removeInvisibleCharacters(textExpansions, QStringLiteral("text expansions"));
    m_textExpansions = std::move(textExpansions);
    emit textExpansionsChanged();
}

void AppState::addPreset(const Preset& preset)
{
    Preset added = preset;
    added.modifiedAt = editTime();
    m_presets.append(added);
    emit presetsChanged();
    savePresets(true);
}

void AppState::updatePreset(const Preset& preset)
{
    const auto it = std::find_if(m_presets.begin(), m_presets.end(), [&](const Preset& p) { return p.id == preset.id; });
    // A built-in preset is refused also when the caller's copy no longer says so.
    if (preset.isDefault || (it != m_presets.end() && it->isDefault)) {
        log(QStringLiteral("[AppState] Cannot update built-in preset: %1").arg(preset.name));
        return;
    }
    if (it == m_presets.end())
        return;
    Preset updated = preset; // copied before the list changes: `preset` may be one of its elements
    updated.modifiedAt = editTimeAfter(it->modifiedAt);
    *it = updated;
    emit presetsChanged();
    savePresets(true);
    if (m_selectedPreset && m_selectedPreset->id == updated.id) {
        m_selectedPreset = updated;
        emit selectedPresetChanged();
    }
}

void AppState::deletePreset(const Preset& preset)
{
    // The argument may be an element of the list itself: keep what is needed first.
    const QUuid id = preset.id;
    const auto stored = std::find_if(m_presets.cbegin(), m_presets.cend(), [&](const Preset& p) { return p.id == id; });
    if (preset.isTranscriptionPreset() || (stored != m_presets.cend() && stored->isTranscriptionPreset())) {
        log(QStringLiteral("[AppState] Cannot delete the transcription preset (no storeId)"));
        return;
    }
    m_presets.removeIf([&](const Preset& p) { return p.id == id; });
    emit presetsChanged();
    CloudSyncEngine::shared().queueDeletions({ id }, Preset::recordType);
    savePresets(false);
    if (m_selectedPreset && m_selectedPreset->id == id) {
        selectFirstMatching(*this, m_selectedPreset, m_presets, [](const Preset&) { return true; });
        emit selectedPresetChanged();
    }
}

void AppState::duplicatePreset(const Preset& preset)
{
    const Preset copy = Preset::make({
        .name = preset.name + QStringLiteral(" 2"),
        .shortName = preset.shortName.isEmpty() ? QString() : preset.shortName + QStringLiteral(" 2"),
        .description = preset.description,
        .systemPrompt = preset.systemPrompt,
        .icon = preset.icon,
        .isDefault = false,
        .isEnabled = true,
        .translationTargetLanguage = preset.translationTargetLanguage,
        .storeId = std::nullopt,
        .modifiedAt = std::nullopt,
    });
    m_presets.append(copy);
    emit presetsChanged();
    savePresets(true);
}

void AppState::setPresetEnabled(const Preset& preset, bool enabled)
{
    const QUuid id = preset.id;
    const auto it = std::find_if(m_presets.begin(), m_presets.end(), [&](const Preset& p) { return p.id == id; });
    if (it == m_presets.end())
        return;
    it->isEnabled = enabled;
    it->modifiedAt = editTimeAfter(it->modifiedAt);
    const Preset changed = *it;
    emit presetsChanged();
    savePresets(true);
    if (!m_selectedPreset || m_selectedPreset->id != changed.id)
        return;
    if (enabled)
        m_selectedPreset = changed;
    else
        selectFirstMatching(*this, m_selectedPreset, m_presets, [](const Preset& p) { return p.isEnabled; });
    emit selectedPresetChanged();
}

void AppState::addDictionaryEntry(const DictionaryEntry& entry)
{
    DictionaryEntry added = entry;
    removeInvisibleCharacters(added);
    added.modifiedAt = editTime();
    m_dictionary.append(added);
    emit dictionaryChanged();
    saveDictionary(true, QSet<QUuid> { added.id });
}

void AppState::updateDictionaryEntry(const DictionaryEntry& entry)
{
    const auto it = std::find_if(m_dictionary.begin(), m_dictionary.end(),
                                 [&](const DictionaryEntry& e) { return e.id == entry.id; });
    if (it == m_dictionary.end())
        return;
    const QUuid id = entry.id;
    const std::optional<QDateTime> held = it->modifiedAt;
    *it = entry;
    removeInvisibleCharacters(*it);
    it->modifiedAt = editTimeAfter(held);
    emit dictionaryChanged();
    saveDictionary(true, QSet<QUuid> { id });
}

void AppState::deleteDictionaryEntry(const DictionaryEntry& entry)
{
    const QUuid id = entry.id;
    m_dictionary.removeIf([&](const DictionaryEntry& e) { return e.id == id; });
    emit dictionaryChanged();
    CloudSyncEngine::shared().queueDeletions({ id }, DictionaryEntry::recordType);
    saveDictionary(false);
}

void AppState::addTextExpansion(const TextExpansion& expansion)
{
    TextExpansion added = expansion;
    removeInvisibleCharacters(added);
    added.modifiedAt = editTime();
    m_textExpansions.append(added);
    emit textExpansionsChanged();
    saveTextExpansions(true, QSet<QUuid> { added.id });
}

void AppState::updateTextExpansion(const TextExpansion& expansion)
{
    const auto it = std::find_if(m_textExpansions.begin(), m_textExpansions.end(),
                                 [&](const TextExpansion& e) { return e.id == expansion.id; });
    if (it == m_textExpansions.end())
        return;
    const QUuid id = expansion.id;
    const std::optional<QDateTime> held = it->modifiedAt;
    *it = expansion;
    removeInvisibleCharacters(*it);
    it->modifiedAt = editTimeAfter(held);
    emit textExpansionsChanged();
    saveTextExpansions(true, QSet<QUuid> { id });
}

void AppState::deleteTextExpansion(const TextExpansion& expansion)
{
    const QUuid id = expansion.id;
    m_textExpansions.removeIf([&](const TextExpansion& e) { return e.id == id; });
    emit textExpansionsChanged();
    CloudSyncEngine::shared().queueDeletions({ id }, TextExpansion::recordType);
    saveTextExpansions(false);
}

// ---- saving ----

void AppState::savePresets(bool shouldSync, const DebouncedSave::ChangedIds& changedIds)
{
    m_savePresetsWorkItem.schedule(shouldSync, changedIds);
}

void AppState::saveDictionary(bool shouldSync, const DebouncedSave::ChangedIds& changedIds)
{
    m_saveDictionaryWorkItem.schedule(shouldSync, changedIds);
}

void AppState::saveTextExpansions(bool shouldSync, const DebouncedSave::ChangedIds& changedIds)
{
    m_saveTextExpansionsWorkItem.schedule(shouldSync, changedIds);
}

namespace {
// The ids of `candidates` to queue: all of them, or those in `changedIds`.
template <typename T>
QList<QUuid> idsToQueue(const QList<T>& list, const std::function<bool(const T&)>& isCandidate,
                        const DebouncedSave::ChangedIds& changedIds)
{
    QList<QUuid> ids;
    for (const T& value : list) {
        if (isCandidate(value) && (!changedIds || changedIds->contains(value.id)))
            ids.append(value.id);
    }
    return ids;
}
} // namespace

template <typename T>
void AppState::storeListLater(const QString& key, QList<T> list, QByteArray (*encode)(const QList<T>&))
{
    // The list is handed over as it is now (a shared copy, nothing is copied
    // here); the interface thread may go on changing its own. The write goes
    // to the store in place now, which waits for it before it ends.
    std::shared_ptr<SettingsStore> settings = SettingsStore::shared().holdForWrite();
    m_libraryWriter.start([settings, key, list = std::move(list), encode]() mutable {
        const QByteArray json = encode(list);
        // Not shared any longer: the next change on the interface thread copies nothing.
        list = {};
        storedLists::writeList(*settings, key, json);
    });
}

void AppState::waitForLibraryWrites()
{
    m_libraryWriter.waitForDone();
}

namespace {
QByteArray encodePresets(const QList<Preset>& presets)
{
    return QJsonDocument(Preset::toJsonArray(presets)).toJson(QJsonDocument::Compact);
}
} // namespace

// The records to send are queued here, when the write falls due, so they
// keep their order with the deletions queued on this thread.
void AppState::writePresets(bool shouldSync, const DebouncedSave::ChangedIds& changedIds)
{
    storeListLater<Preset>(presetsKey, m_presets, &encodePresets);
    if (shouldSync) {
        CloudSyncEngine::shared().queueSaves(
            idsToQueue<Preset>(m_presets, [](const Preset& p) { return !p.isDefault; }, changedIds), Preset::recordType);
    }
}

void AppState::writeDictionary(bool shouldSync, const DebouncedSave::ChangedIds& changedIds)
{
    storeListLater<DictionaryEntry>(dictionaryKey, m_dictionary, &DictionaryEntry::encodeList);
    if (shouldSync) {
        CloudSyncEngine::shared().queueSaves(
            idsToQueue<DictionaryEntry>(m_dictionary, [](const DictionaryEntry&) { return true; }, changedIds),
            DictionaryEntry::recordType);
    }
}

void AppState::writeTextExpansions(bool shouldSync, const DebouncedSave::ChangedIds& changedIds)
{
    storeListLater<TextExpansion>(textExpansionsKey, m_textExpansions, &TextExpansion::encodeList);
    if (shouldSync) {
        CloudSyncEngine::shared().queueSaves(
            idsToQueue<TextExpansion>(m_textExpansions, [](const TextExpansion& e) { return !e.isDefault; }, changedIds),
            TextExpansion::recordType);
    }
}

} // namespace parlen
