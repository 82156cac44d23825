#include "core/system/Appcast.h"

#include <QRegularExpression>
#include <QXmlStreamReader>

namespace parlen {

namespace {

// Addresses shown to the user or opened for them: secure ones only.
QUrl secureUrl(const QString& text)
{
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty() ? url : QUrl();
}

QList<qint64> versionParts(const QString& version)
{
    QList<qint64> parts;
    static const QRegularExpression leadingDigits(QStringLiteral("^(\\d{1,15})"));
    for (const QString& piece : version.trimmed().split(QLatin1Char('.'))) {
        const QRegularExpressionMatch match = leadingDigits.match(piece);
        parts << (match.hasMatch() ? match.captured(1).toLongLong() : 0);
    }
    return parts;
}

} // namespace

int compareVersions(const QString& a, const QString& b)
{
    const QList<qint64> left = versionParts(a);
    const QList<qint64> right = versionParts(b);
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const qint64 x = i < left.size() ? left.at(i) : 0;
        const qint64 y = i < right.size() ? right.at(i) : 0;
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

Outcome<QList<AppcastItem>> parseAppcast(const QByteArray& xml)
{
    QXmlStreamReader reader(xml);
    QList<AppcastItem> items;
    bool sawRss = false;
    std::optional<AppcastItem> item;
    QUrl enclosure;
    while (!reader.atEnd()) {
        const QXmlStreamReader::TokenType token = reader.readNext();
        if (token == QXmlStreamReader::StartElement) {
            const QStringView name = reader.name();
            if (!sawRss) {
                if (name != QLatin1String("rss"))
                    return Outcome<QList<AppcastItem>>::failure(QStringLiteral("the feed is not RSS"));
                sawRss = true;
                continue;
            }
            if (name == QLatin1String("item")) {
                item = AppcastItem {};
                enclosure = QUrl();
                continue;
            }
            if (!item)
                continue;
            if (name == QLatin1String("enclosure")) {
                for (const QXmlStreamAttribute& attribute : reader.attributes()) {
                    if (attribute.name() == QLatin1String("version") && item->version.isEmpty())
                        item->version = attribute.value().toString().trimmed();
                    else if (attribute.name() == QLatin1String("shortVersionString") && item->displayVersion.isEmpty())
                        item->displayVersion = attribute.value().toString().trimmed();
                    else if (attribute.name() == QLatin1String("url"))
                        enclosure = secureUrl(attribute.value().toString());
                }
            } else if (name == QLatin1String("title")) {
                item->title = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (name == QLatin1String("version")) {
                item->version = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (name == QLatin1String("shortVersionString")) {
                item->displayVersion = reader.readElementText(QXmlStreamReader::SkipChildElements).trimmed();
            } else if (name == QLatin1String("link")) {
                item->link = secureUrl(reader.readElementText(QXmlStreamReader::SkipChildElements));
            } else if (name == QLatin1String("releaseNotesLink")) {
                item->releaseNotes = secureUrl(reader.readElementText(QXmlStreamReader::SkipChildElements));
            }
        } else if (token == QXmlStreamReader::EndElement && reader.name() == QLatin1String("item") && item) {
            if (item->link.isEmpty())
                item->link = enclosure;
            if (item->displayVersion.isEmpty())
                item->displayVersion = item->version;
            if (!item->version.isEmpty())
                items << *item;
            item.reset();
        }
    }
    if (reader.hasError())
        return Outcome<QList<AppcastItem>>::failure(QStringLiteral("the feed is not well-formed XML: ") + reader.errorString());
    if (!sawRss)
        return Outcome<QList<AppcastItem>>::failure(QStringLiteral("the feed is empty"));
    return items;
}

std::optional<AppcastItem> newestUpdate(const QList<AppcastItem>& items, const QString& currentVersion)
{
    std::optional<AppcastItem> newest;
    for (const AppcastItem& item : items) {
        if (compareVersions(item.version, currentVersion) <= 0)
            continue;
        if (!newest || compareVersions(item.version, newest->version) > 0)
            newest = item;
    }
    return newest;
}

} // namespace parlen
