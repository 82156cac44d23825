#include "transcription/TranscriptionHints.h"

#include "core/store/AppState.h"

#include <QRegularExpression>

namespace parlen::transcription_hints {

bool modelTakesHints(const QString& model)
{
    static const QRegularExpression family(QStringLiteral("^gpt-(live-)?transcribe(-[0-9].*)?$"));
    return family.match(model.trimmed()).hasMatch();
}

QString languageCode(const QString& setting)
{
    const QString value = setting.trimmed().toLower();
    if (value == QLatin1String("cs") || value == QLatin1String("sk"))
        return value;
    if (value == QLatin1String("en") || value == QLatin1String("en-us") || value == QLatin1String("en-gb")
        || value == QLatin1String("en_us") || value == QLatin1String("en_gb"))
        return QStringLiteral("en");
    return {};
}

QStringList languages()
{
    const AppState& state = AppState::shared();
    QString primary = languageCode(state.language());
    if (primary.isEmpty())
        primary = QStringLiteral("cs");
    QStringList codes { primary };
    if (state.dualLanguageMode()) {
        const QString secondary = languageCode(state.secondaryLanguage());
        if (!secondary.isEmpty() && secondary != primary)
            codes << secondary;
    }
    return codes;
}

QString keyword(const QString& term)
{
    QString cleaned;
    cleaned.reserve(term.size());
    for (const QChar c : term) {
        if (c == u'<' || c == u'>')
            continue;
        // Line and paragraph breaks of every kind, tabs and other controls.
        if (c == u'\n' || c == u'\r' || c == QChar(0x2028) || c == QChar(0x2029) || c == QChar(0x0085) || c.category() == QChar::Other_Control)
            cleaned += u' ';
        else
            cleaned += c;
    }
    return cleaned.simplified();
}

QStringList keywords(const QStringList& terms, int limit)
{
    QStringList kept;
    for (const QString& term : terms) {
        if (kept.size() >= limit)
            break;
        const QString cleaned = keyword(term);
        if (!cleaned.isEmpty() && !kept.contains(cleaned))
            kept << cleaned;
    }
    return kept;
}

} // namespace parlen::transcription_hints
