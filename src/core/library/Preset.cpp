#include "core/library/Preset.h"

#include "base/Clock.h"
#include "core/localization/LocalizationManager.h"
#include "base/Log.h"
#include "core/text/TextUnits.h"
#include "core/sync/EditClock.h"

namespace parlen {

namespace {

bool hasMoreGraphemesThan(const QString& value, int count)
{
    return text::leadingCharacters(value, count).size() < value.size();
}

// The prompts of the built-in presets: fixed English texts in every interface language.
const char* const cleanupPrompt = R"prompt(Clean up this dictated text:
- Fix grammar, spelling, and punctuation
- Remove filler words (um, uh, like, you know, well, so, basically, ehm, jako, vlastně, tak, no, proste, takže, hm, teda, ono, jakože, že jo, viď)
- Remove false starts, stuttering, and repeated words
- Keep the speaker's original tone, vocabulary, and meaning
- Maintain the original language — do NOT translate
- Output clean, fluent continuous prose
- NEVER add markdown formatting (no #, **, *, -, etc.), headings, or titles — plain text only)prompt";

const char* const formattingPrompt = R"prompt(Clean up and format this dictated text:
- Fix grammar, spelling, and punctuation
- Remove filler words and false starts
- Split into logical paragraphs at topic changes
- Keep the speaker's original tone and meaning
- Maintain the original language — do NOT translate
- NEVER add headings, titles, markdown (no #, **, *, etc.)
- NEVER add bullet points or numbered lists unless the speaker explicitly dictated a list
- Output plain text only)prompt";

const char* const emailPrompt = R"prompt(RESTRUCTURE this dictated speech into a clean, professional email. This requires reformatting — not just cleanup.

FORMAT (critical — follow exactly):
1. GREETING LINE on its own line, ending with comma. Then an empty line before the body.
2. Body starts with LOWERCASE letter (it continues from the greeting comma).
3. Split body into SHORT PARAGRAPHS (1–2 sentences each), separated by empty lines.
   Optimized for mobile readability — no walls of text.
4. Plain text only — no markdown, no bold, no italics, no bullet points.
5. Do NOT add a sign-off, closing, or signature (no "S pozdravem", "Best regards", "[Your Name]").
   End with the last sentence of the body.
6. Use real newlines to separate paragraphs — NEVER output literal "\n" characters.

GREETING RULES:
- Preserve the speaker's exact word order (e.g. "Tome, ahoj," stays — do NOT reorder to "Ahoj Tome,")
- Fix obvious speech-to-text misspellings of names (e.g. "Tame" → "Tome")
- If no recipient mentioned, use a generic greeting appropriate for the language

TEXT RULES:
- Fix grammar, spelling, and punctuation
- Remove filler words, false starts, and verbal noise
- Use professional but natural tone — not robotic or overly formal
- Maintain the original language — do NOT translate

EXAMPLE:
Input: "Karle hezký den moc děkuju za zprávu určitě se potkáme až se vrátím dám vědět těším se"
Output:
Karle, hezký den,

moc děkuju za zprávu. Určitě se potkáme, až se vrátím.

Dám vědět.

Těším se.)prompt";

const char* const englishPrompt = R"prompt(Translate this dictated text to fluent British English:
- Fix grammar and punctuation in the translation
- Remove filler words and false starts from the source
- Produce natural, fluent British English — not literal word-by-word translation
- Use British spelling (colour, organise, favour, centre)
- Maintain the speaker's tone and register
- If input is already in English, just clean it up
- NEVER add markdown formatting (no #, **, *, -, etc.), headings, or titles — plain text only)prompt";

} // namespace

Preset Preset::make(Preset values)
{
    values.shortName = text::leadingCharacters(values.shortName.isEmpty() ? values.name : values.shortName, shortNameLength);
    if (!values.modifiedAt)
        values.modifiedAt = editTime();
    return values;
}

QList<Preset> Preset::defaultPresets()
{
    LocalizationManager& texts = LocalizationManager::shared();
    const auto builtIn = [&](LocalizedString name, LocalizedString shortName, LocalizedString description,
                             const char* icon, std::optional<QString> storeId, const char* prompt) {
        return make({
            .name = texts.text(name),
            .shortName = texts.text(shortName),
            .description = texts.text(description),
            .systemPrompt = QString::fromUtf8(prompt),
            .icon = QString::fromLatin1(icon),
            .isDefault = true,
            .isEnabled = true,
            .storeId = std::move(storeId),
        });
    };
    using S = LocalizedString;
    return {
        builtIn(S::presetTranscriptionName, S::presetTranscriptionShort, S::presetTranscriptionDesc, "waveform",
                std::nullopt, ""),
        builtIn(S::presetCleanupName, S::presetCleanupShort, S::presetCleanupDesc, "sparkles", cleanupStoreId,
                cleanupPrompt),
        builtIn(S::presetFormattingName, S::presetFormattingShort, S::presetFormattingDesc, "text.alignleft",
                formattingStoreId, formattingPrompt),
        builtIn(S::presetEmailName, S::presetEmailShort, S::presetEmailDesc, "envelope", emailStoreId, emailPrompt),
        builtIn(S::presetEnglishName, S::presetEnglishShort, S::presetEnglishDesc, "globe", englishStoreId,
                englishPrompt),
    };
}

QString Preset::displayShortName() const
{
    if (!shortName.isEmpty())
        return shortName;
    if (hasMoreGraphemesThan(name, shortNameLength))
        return text::leadingCharacters(name, shortNameLength) + QChar(0x2026);
    return name;
}

// ---- JSON form ----

QJsonObject Preset::toJson(json::DateFormat dates) const
{
    json::ObjectWriter writer(dates);
    writer.set(QStringLiteral("id"), id)
        .set(QStringLiteral("name"), name)
        .set(QStringLiteral("shortName"), shortName)
        .set(QStringLiteral("description"), description)
        .set(QStringLiteral("systemPrompt"), systemPrompt)
        .set(QStringLiteral("icon"), icon)
        .set(QStringLiteral("isDefault"), isDefault)
        .set(QStringLiteral("isEnabled"), isEnabled)
        .set(QStringLiteral("translationTargetLanguage"), translationTargetLanguage)
        .set(QStringLiteral("storeId"), storeId)
        .set(QStringLiteral("modifiedAt"), modifiedAt);
    return writer.object();
}

std::optional<Preset> Preset::fromJson(const QJsonValue& value, json::DateFormat dates, QString* error)
{
    if (!value.isObject()) {
        if (error)
            *error = QStringLiteral("not an object");
        return std::nullopt;
    }
    json::ObjectReader reader(value.toObject(), dates);
    Preset preset;
    preset.id = reader.uuid(QStringLiteral("id"));
    preset.name = reader.string(QStringLiteral("name"));
    preset.shortName = reader.optString(QStringLiteral("shortName")).value_or(QString());
    preset.description = reader.string(QStringLiteral("description"));
    preset.systemPrompt = reader.string(QStringLiteral("systemPrompt"));
    preset.icon = reader.string(QStringLiteral("icon"));
    preset.isDefault = reader.boolean(QStringLiteral("isDefault"));
    preset.isEnabled = reader.optBoolean(QStringLiteral("isEnabled")).value_or(true);
    preset.translationTargetLanguage = reader.optString(QStringLiteral("translationTargetLanguage"));
    preset.storeId = reader.optString(QStringLiteral("storeId"));
    preset.modifiedAt = reader.optDate(QStringLiteral("modifiedAt"));
    if (!reader.ok()) {
        if (error)
            *error = reader.error();
        return std::nullopt;
    }
    return preset;
}

QJsonArray Preset::toJsonArray(const QList<Preset>& presets, json::DateFormat dates)
{
    QJsonArray array;
    for (const Preset& preset : presets)
        array.append(preset.toJson(dates));
    return array;
}

// ---- record form ----

CloudRecord Preset::toRecord(const CloudRecordZone& zone) const
{
    CloudRecord record(recordType, json::uuidString(id), zone);
    record.setString(QStringLiteral("name"), name);
    record.setString(QStringLiteral("shortName"), shortName);
    record.setString(QStringLiteral("presetDescription"), description);
    record.setString(QStringLiteral("systemPrompt"), systemPrompt);
    record.setString(QStringLiteral("icon"), icon);
    record.setInt64(QStringLiteral("isDefault"), isDefault ? 1 : 0);
    record.setInt64(QStringLiteral("isEnabled"), isEnabled ? 1 : 0);
    if (translationTargetLanguage)
        record.setString(QStringLiteral("translationTargetLanguage"), *translationTargetLanguage);
    else
        record.remove(QStringLiteral("translationTargetLanguage"));
    if (storeId)
        record.setString(QStringLiteral("storeId"), *storeId);
    else
        record.remove(QStringLiteral("storeId"));
    record.setDate(QStringLiteral("modifiedAt"), modifiedAt.value_or(Clock::shared().now()));
    return record;
}

std::optional<Preset> Preset::fromRecord(const CloudRecord& record)
{
    const std::optional<QUuid> id = json::parseUuid(record.recordName());
    const std::optional<QString> name = record.string(QStringLiteral("name"));
    const std::optional<QString> systemPrompt = record.string(QStringLiteral("systemPrompt"));
    if (!id || !name || !systemPrompt) {
        log(QStringLiteral("[CloudSync] Failed to parse Preset from record ") + record.recordName());
        return std::nullopt;
    }
    const std::optional<qint64> isEnabled = record.int64(QStringLiteral("isEnabled"));
    return make({
        .id = *id,
        .name = *name,
        .shortName = record.string(QStringLiteral("shortName")).value_or(QString()),
        .description = record.string(QStringLiteral("presetDescription")).value_or(QString()),
        .systemPrompt = *systemPrompt,
        .icon = record.string(QStringLiteral("icon")).value_or(QStringLiteral("text.bubble")),
        .isDefault = record.int64(QStringLiteral("isDefault")) == 1,
        .isEnabled = !isEnabled || *isEnabled == 1,
        .translationTargetLanguage = record.string(QStringLiteral("translationTargetLanguage")),
        .storeId = record.string(QStringLiteral("storeId")),
        .modifiedAt = record.date(QStringLiteral("modifiedAt")),
    });
}

} // namespace parlen
