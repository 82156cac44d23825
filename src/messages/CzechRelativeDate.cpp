#include "messages/CzechRelativeDate.h"

#include <array>
#include <cstdlib>

namespace parlen {

namespace {

struct Unit {
    qint64 seconds;
    // "před" takes the instrumental: one, more.
    const char* pastOne;
    const char* pastMore;
    // "za" takes the accusative: one, two to four, five and more.
    const char* futureOne;
    const char* futureFew;
    const char* futureMany;
};

constexpr qint64 day = 24 * 3600;
const std::array<Unit, 7> units { {
    { 365 * day, "rokem", "lety", "rok", "roky", "let" },
    { 30 * day, "měsícem", "měsíci", "měsíc", "měsíce", "měsíců" },
    { 7 * day, "týdnem", "týdny", "týden", "týdny", "týdnů" },
    { day, "dnem", "dny", "den", "dny", "dní" },
    { 3600, "hodinou", "hodinami", "hodinu", "hodiny", "hodin" },
    { 60, "minutou", "minutami", "minutu", "minuty", "minut" },
    { 1, "sekundou", "sekundami", "sekundu", "sekundy", "sekund" },
} };

} // namespace

QString czechRelativeDate(const QDateTime& date, const QDateTime& now)
{
    const qint64 difference = now.secsTo(date); // negative: in the past
    const qint64 magnitude = std::llabs(difference);
    if (magnitude == 0)
        return QStringLiteral("nyní");
    for (const Unit& unit : units) {
        const qint64 count = magnitude / unit.seconds;
        if (count < 1)
            continue;
        if (difference < 0)
            return QStringLiteral("před %1 %2").arg(count).arg(QString::fromUtf8(count == 1 ? unit.pastOne : unit.pastMore));
        const char* word = count == 1 ? unit.futureOne : count <= 4 ? unit.futureFew : unit.futureMany;
        return QStringLiteral("za %1 %2").arg(count).arg(QString::fromUtf8(word));
    }
    return QStringLiteral("nyní");
}

} // namespace parlen
