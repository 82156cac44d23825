// Cleaning what the local runner printed: small local models echo the
// prompt, repeat chat-template markers, wrap the answer in tags or quotes,
// open with "Here is the …" and sometimes answer the dictated text instead of
// rewriting it. The first kinds of noise are removed; an answer that still
// looks like a conversational reply, or is too short, gives way to the text
// that was to be rewritten, so the dictation keeps the user's words.
#include "processing/LocalLLMService.h"

#include "base/Log.h"
#include "core/text/TextUnits.h"

#include <QStringList>

#include <algorithm>

namespace parlen {

namespace {

const QString tag = QStringLiteral("[LocalLLMService] ");

QString afterMarker(const QString& text, qsizetype at, const QString& marker, bool trim)
{
    const QString rest = text.mid(at + marker.size());
    return trim ? rest.trimmed() : rest;
}

QString cutAtLastEnd(const QString& text)
{
    const qsizetype end = text.lastIndexOf(QStringLiteral("<|im_end|>"));
    return end >= 0 ? text.left(end) : text;
}

QString removingAll(QString text, const QStringList& pieces, Qt::CaseSensitivity cs = Qt::CaseSensitive)
{
    for (const QString& piece : pieces)
        text.remove(piece, cs);
    return text;
}

bool isLetter(QChar c)
{
    return c.isLetter() || c.isMark();
}

} // namespace

QString LocalLLMService::stripTurnMarkers(const QString& input)
{
    QString text = input;
    struct Marker {
        QString text;
        bool trim;
        bool cutAtEnd;
    };
    static const Marker markers[] = {
        { QStringLiteral("<|im_start|>assistant\n"), false, true },
        { QStringLiteral("<|im_start|>assistant"), true, true },
        { QStringLiteral("<start_of_turn>model\n"), false, false },
        { QStringLiteral("<start_of_turn>model"), true, false },
    };
    for (const Marker& marker : markers) {
        const qsizetype at = text.indexOf(marker.text);
        if (at < 0)
            continue;
        text = afterMarker(text, at, marker.text, marker.trim);
        if (marker.cutAtEnd)
            text = cutAtLastEnd(text);
        break;
    }

    static const QStringList trailers {
        QStringLiteral("\n\n> EOF by user"), QStringLiteral("\n> EOF by user"), QStringLiteral("> EOF by user"),
        QStringLiteral(">EOF by user"),      QStringLiteral("EOF by user"),     QStringLiteral("\n\n> EOF"),
        QStringLiteral("\n> EOF"),           QStringLiteral("> EOF"),           QStringLiteral(">EOF"),
    };
    static const QStringList specialTokens {
        QStringLiteral("<start_of_turn>"),    QStringLiteral("<end_of_turn>"),     QStringLiteral("<|begin_of_text|>"),
        QStringLiteral("<|end_of_text|>"),    QStringLiteral("<|eot_id|>"),        QStringLiteral("<|start_header_id|>"),
        QStringLiteral("<|end_header_id|>"),  QStringLiteral("<|im_start|>"),      QStringLiteral("<|im_end|>"),
        QStringLiteral("<|endoftext|>"),      QStringLiteral("</s>"),              QStringLiteral("<s>"),
        QStringLiteral("[end of text]"),
    };
    return removingAll(removingAll(text, trailers), specialTokens);
}

QString LocalLLMService::stripTags(const QString& input)
{
    QString text = input;
    const QString open = QStringLiteral("<OUTPUT>");
    const QString close = QStringLiteral("</OUTPUT>");
    const qsizetype openAt = text.indexOf(open, 0, Qt::CaseInsensitive);
    const qsizetype closeAt = text.indexOf(close, 0, Qt::CaseInsensitive);
    if (openAt >= 0 && closeAt >= 0 && closeAt >= openAt + open.size())
        text = text.mid(openAt + open.size(), closeAt - openAt - open.size()).trimmed();
    return removingAll(text, { QStringLiteral("<INPUT>"), QStringLiteral("</INPUT>"), open, close }, Qt::CaseInsensitive);
}

QString LocalLLMService::stripPreamble(const QString& input)
{
    static const QStringList preambles {
        QStringLiteral("here is the"),      QStringLiteral("here's the"),       QStringLiteral("here is your"),
        QStringLiteral("here's your"),      QStringLiteral("sure, here"),       QStringLiteral("sure! here"),
        QStringLiteral("certainly, here"),  QStringLiteral("certainly! here"),  QStringLiteral("of course, here"),
        QStringLiteral("of course! here"),  QStringLiteral("the translated text is:"),
        QStringLiteral("the translation is:"), QStringLiteral("translated text:"), QStringLiteral("translation:"),
        QStringLiteral("transformed text:"), QStringLiteral("the transformed text is:"), QStringLiteral("here you go:"),
        QStringLiteral("here you go!"),     QStringLiteral("output:"),          QStringLiteral("result:"),
        QStringLiteral("zde je"),           QStringLiteral("tady je"),          QStringLiteral("překlad:"),
        QStringLiteral("přeložený text:"),  QStringLiteral("samozřejmě, zde"),  QStringLiteral("ano, zde"),
        QStringLiteral("jistě, zde"),       QStringLiteral("upravený text:"),   QStringLiteral("výsledek:"),
    };
    QString text = input;
    QString lower = text.toLower();
    for (const QString& preamble : preambles) {
        if (!lower.startsWith(preamble))
            continue;
        // A preamble that ends in a letter ends at a word's end: "tady jeden"
        // does not start with the preamble "tady je".
        if (isLetter(preamble.back()) && lower.size() > preamble.size() && isLetter(lower.at(preamble.size())))
            continue;
        text = text.mid(preamble.size()).trimmed();
        lower = text.toLower();
        if (text.startsWith(u'"') || text.startsWith(u'\'') || text.startsWith(QChar(0x201C)))
            text.remove(0, 1); // the lower-cased copy stays as it was: no later preamble matches
    }

    // Enclosing quotes.
    if (!text.isEmpty()) {
        const bool straightDouble = text.startsWith(u'"') && text.endsWith(u'"');
        const bool straightSingle = text.startsWith(u'\'') && text.endsWith(u'\'');
        const bool curly = text.startsWith(QChar(0x201C)) && text.endsWith(QChar(0x201D));
        if (straightDouble || straightSingle || curly)
            text = text.size() == 1 ? QString() : text.mid(1, text.size() - 2);
    }
    text = text.trimmed();
    while (text.contains(QStringLiteral("\n\n\n")))
        text.replace(QStringLiteral("\n\n\n"), QStringLiteral("\n\n"));
    text = text.trimmed();

    // A role label left at the start ("Assistant: …"): the word and its colon go.
    for (const QString& role : { QStringLiteral("assistant"), QStringLiteral("user"), QStringLiteral("system") }) {
        if (!text.toLower().startsWith(role))
            continue;
        const QString rest = text.mid(role.size());
        const QString afterBlanks = text::trimmedBlanks(rest);
        if (afterBlanks.startsWith(u':'))
            text = afterBlanks.mid(1).trimmed();
    }
    return text;
}

QString LocalLLMService::rejectConversational(const QString& cleaned, const QString& originalText)
{
    static const QStringList openers {
        QStringLiteral("co chcete"),          QStringLiteral("jak vám mohu"),   QStringLiteral("mohu vám"),
        QStringLiteral("potřebujete"),        QStringLiteral("what would you like"), QStringLiteral("how can i help"),
        QStringLiteral("what do you want"),   QStringLiteral("is there anything"), QStringLiteral("let me know if"),
    };
    const QString lower = cleaned.toLower();
    if (std::any_of(openers.begin(), openers.end(), [&](const QString& opener) { return lower.contains(opener); })) {
        log(tag + QStringLiteral("Detected conversational response, returning original text"));
        return originalText;
    }
    const int length = text::characterCount(cleaned);
    if (length < 3) {
        log(tag + QStringLiteral("Result too short (%1 chars), returning original text").arg(length));
        return originalText;
    }
    if (length > 3 * text::characterCount(originalText) && cleaned.contains(u'?')) {
        log(tag + QStringLiteral("Output much longer than input and contains question, likely conversational"));
        return originalText;
    }
    return cleaned;
}

QString LocalLLMService::cleanOutput(const QString& rawOutput, const QString& originalText)
{
    log(tag + QStringLiteral("cleanOutput START"));
    log(tag + QStringLiteral("  - Raw output: %1 chars").arg(text::characterCount(rawOutput)));
    log(tag + QStringLiteral("  - Original text: %1 chars").arg(text::characterCount(originalText)));
    QString text = rawOutput.trimmed();
    text = stripTurnMarkers(text);
    text = stripTags(text);
    text = stripPreamble(text);
    text = rejectConversational(text, originalText);
    log(tag + QStringLiteral("cleanOutput END - final result: %1 chars").arg(text::characterCount(text)));
    return text;
}

} // namespace parlen
