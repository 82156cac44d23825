#include "core/history/HistoryJson.h"

#include "base/Json.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QVarLengthArray>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace parlen::history_json {

namespace {

// Milliseconds from the Unix epoch to 2001-01-01 00:00:00 UTC.
constexpr qint64 referenceMSecs = 978307200000;

double secondsSince2001(const QDateTime& date)
{
    return double(date.toMSecsSinceEpoch() - referenceMSecs) / 1000.0;
}

QDateTime dateFromSecondsSince2001(double seconds)
{
    return QDateTime::fromMSecsSinceEpoch(referenceMSecs + std::llround(seconds * 1000.0), Qt::UTC);
}

// ---- writing ----

// Whether four UTF-16 units are all ASCII from U+0020 on, without '"' and '\\'.
inline bool isPlainAscii4(quint64 x)
{
    constexpr quint64 ones = 0x0001000100010001ull;
    constexpr quint64 highs = 0x8000800080008000ull;
    if (x & 0xFF80FF80FF80FF80ull)
        return false;
    auto hasZero = [](quint64 v) { return ((v - ones) & ~v & highs) != 0; };
    auto hasBelow = [](quint64 v, quint64 n) { return ((v - ones * n) & ~v & highs) != 0; };
    return !hasBelow(x, 0x20) && !hasZero(x ^ (ones * '"')) && !hasZero(x ^ (ones * '\\'));
}

class Writer {
public:
    explicit Writer(qsizetype expected) { m_buffer.resize(std::max<qsizetype>(expected, 64)); }

    QByteArray take()
    {
        m_buffer.truncate(m_size);
        return std::move(m_buffer);
    }

    void raw(const char* text, qsizetype length)
    {
        char* p = reserve(length);
        std::memcpy(p, text, size_t(length));
        m_size += length;
    }
    template <qsizetype N>
    void literal(const char (&text)[N])
    {
        raw(text, N - 1);
    }
    void skip(qsizetype count)
    {
        reserve(count);
        m_size += count;
    }
    void byte(char c)
    {
        *reserve(1) = c;
        ++m_size;
    }

    void key(const char* name, qsizetype length, bool first)
    {
        char* p = reserve(length + 4);
        if (!first)
            *p++ = ',';
        *p++ = '"';
        std::memcpy(p, name, size_t(length));
        p += length;
        *p++ = '"';
        *p++ = ':';
        m_size = p - m_buffer.data();
    }

    void number(double value)
    {
        // JSON has no place for infinities or NaN; they are never recorded.
        if (!std::isfinite(value))
            value = 0;
        char* p = reserve(32);
        auto result = std::to_chars(p, p + 32, value);
        m_size += result.ptr - p;
    }
    void integer(qint64 value)
    {
        char* p = reserve(24);
        auto result = std::to_chars(p, p + 24, value);
        m_size += result.ptr - p;
    }
    void boolean(bool value)
    {
        if (value)
            literal("true");
        else
            literal("false");
    }
    void uuid(const QUuid& id)
    {
        static const char hex[] = "0123456789ABCDEF";
        char* p = reserve(38);
        *p++ = '"';
        auto put = [&](quint64 value, int digits) {
            for (int i = digits - 1; i >= 0; --i)
                *p++ = hex[(value >> (4 * i)) & 0xF];
        };
        put(id.data1, 8);
        *p++ = '-';
        put(id.data2, 4);
        *p++ = '-';
        put(id.data3, 4);
        *p++ = '-';
        put(quint64(id.data4[0]) << 8 | id.data4[1], 4);
        *p++ = '-';
        for (int i = 2; i < 8; ++i)
            put(id.data4[i], 2);
        *p++ = '"';
        m_size = p - m_buffer.data();
    }

    // A JSON string of UTF-8 bytes; unpaired surrogates become U+FFFD.
    void string(QStringView text)
    {
        // At most 6 output bytes per UTF-16 unit (a control character as \u00XX).
        char* p = reserve(text.size() * 6 + 2);
        *p++ = '"';
        const char16_t* s = text.utf16();
        const char16_t* end = s + text.size();
        while (s < end) {
            // Four plain ASCII characters at a time: none needs escaping or more than one byte.
            while (end - s >= 4) {
                quint64 block;
                std::memcpy(&block, s, 8);
                if (!isPlainAscii4(block))
                    break;
                p[0] = char(block);
                p[1] = char(block >> 16);
                p[2] = char(block >> 32);
                p[3] = char(block >> 48);
                p += 4;
                s += 4;
            }
            if (s >= end)
                break;
            const char16_t c = *s++;
            if (c < 0x80) {
                if (c >= 0x20 && c != u'"' && c != u'\\') {
                    *p++ = char(c);
                    continue;
                }
                *p++ = '\\';
                switch (c) {
                case u'"':
                    *p++ = '"';
                    break;
                case u'\\':
                    *p++ = '\\';
                    break;
                case u'\n':
                    *p++ = 'n';
                    break;
                case u'\r':
                    *p++ = 'r';
                    break;
                case u'\t':
                    *p++ = 't';
                    break;
                case u'\b':
                    *p++ = 'b';
                    break;
                case u'\f':
                    *p++ = 'f';
                    break;
                default:
                    static const char hex[] = "0123456789abcdef";
                    *p++ = 'u';
                    *p++ = '0';
                    *p++ = '0';
                    *p++ = hex[c >> 4];
                    *p++ = hex[c & 0xF];
                }
            } else if (c < 0x800) {
                *p++ = char(0xC0 | (c >> 6));
                *p++ = char(0x80 | (c & 0x3F));
            } else if (QChar::isHighSurrogate(c) && s < end && QChar::isLowSurrogate(*s)) {
                const char32_t u = QChar::surrogateToUcs4(c, *s++);
                *p++ = char(0xF0 | (u >> 18));
                *p++ = char(0x80 | ((u >> 12) & 0x3F));
                *p++ = char(0x80 | ((u >> 6) & 0x3F));
                *p++ = char(0x80 | (u & 0x3F));
            } else {
                const char16_t v = QChar::isSurrogate(c) ? char16_t(0xFFFD) : c;
                *p++ = char(0xE0 | (v >> 12));
                *p++ = char(0x80 | ((v >> 6) & 0x3F));
                *p++ = char(0x80 | (v & 0x3F));
            }
        }
        *p++ = '"';
        m_size = p - m_buffer.data();
    }

private:
    char* reserve(qsizetype more)
    {
        if (m_size + more > m_buffer.size())
            m_buffer.resize(std::max(m_buffer.size() * 2, m_size + more));
        return m_buffer.data() + m_size;
    }

    QByteArray m_buffer;
    qsizetype m_size = 0;
};

#define PARLEN_KEY(name) name, qsizetype(sizeof(name) - 1)

void writeRecord(Writer& w, const DictationRecord& r)
{
    w.byte('{');
    w.key(PARLEN_KEY("id"), true);
    w.uuid(r.id);
    w.key(PARLEN_KEY("date"), false);
    w.number(secondsSince2001(r.date));
    w.key(PARLEN_KEY("originalText"), false);
    w.string(r.originalText);
    w.key(PARLEN_KEY("processedText"), false);
    w.string(r.processedText);
    if (r.presetName) {
        w.key(PARLEN_KEY("presetName"), false);
        w.string(*r.presetName);
    }
    w.key(PARLEN_KEY("durationSeconds"), false);
    w.number(r.durationSeconds);
    w.key(PARLEN_KEY("wordCount"), false);
    w.integer(r.wordCount);
    w.key(PARLEN_KEY("characterCount"), false);
    w.integer(r.characterCount);
    if (r.isOffline) {
        w.key(PARLEN_KEY("isOffline"), false);
        w.boolean(*r.isOffline);
    }
    if (r.audioFileName) {
        w.key(PARLEN_KEY("audioFileName"), false);
        w.string(*r.audioFileName);
    }
    if (r.transcriptionModel) {
        w.key(PARLEN_KEY("transcriptionModel"), false);
        w.string(*r.transcriptionModel);
    }
    if (r.modifiedAt) {
        w.key(PARLEN_KEY("modifiedAt"), false);
        w.number(secondsSince2001(*r.modifiedAt));
    }
    w.byte('}');
}

#undef PARLEN_KEY

// ---- reading ----

// Whether eight bytes of a string's content hold no '"', '\\' or control character.
inline bool isOrdinary8(quint64 x)
{
    constexpr quint64 ones = 0x0101010101010101ull;
    constexpr quint64 highs = 0x8080808080808080ull;
    auto hasZero = [](quint64 v) { return ((v - ones) & ~v & highs) != 0; };
    // Bytes below 0x20 among those below 0x80; bytes from 0x80 on (UTF-8) are ordinary.
    const bool control = ((x - ones * 0x20) & ~x & highs) != 0;
    return !control && !hasZero(x ^ (ones * '"')) && !hasZero(x ^ (ones * '\\'));
}

enum class Type { string, number, boolean, null, object, array };

struct Value {
    Type type = Type::null;
    const char* begin = nullptr; // strings: the content between the quotes; numbers: the literal
    const char* end = nullptr;
    bool escaped = false;        // strings holding backslash escapes
    bool boolean = false;
};

class Reader {
public:
    Reader(const char* begin, const char* end) : m_p(begin), m_end(end) { }

    bool ok() const { return m_ok; }
    bool atEnd()
    {
        skipSpace();
        return m_p == m_end;
    }

    void skipSpace()
    {
        while (m_p < m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t'))
            ++m_p;
    }

    bool expect(char c)
    {
        skipSpace();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return fail();
    }
    // Consumes `c` when it comes next.
    bool accept(char c)
    {
        skipSpace();
        if (m_p < m_end && *m_p == c) {
            ++m_p;
            return true;
        }
        return false;
    }

    // Reads one value; objects and arrays are skipped whole (their extent is checked).
    bool value(Value& v)
    {
        skipSpace();
        if (m_p >= m_end)
            return fail();
        switch (*m_p) {
        case '"':
            v.type = Type::string;
            return string(v);
        case '{':
            v.type = Type::object;
            return skipContainer();
        case '[':
            v.type = Type::array;
            return skipContainer();
        case 't':
            v.type = Type::boolean;
            v.boolean = true;
            return word("true");
        case 'f':
            v.type = Type::boolean;
            v.boolean = false;
            return word("false");
        case 'n':
            v.type = Type::null;
            return word("null");
        default:
            v.type = Type::number;
            return number(v);
        }
    }

    bool fail()
    {
        m_ok = false;
        return false;
    }

    const char* position() const { return m_p; }

private:
    bool word(const char* text)
    {
        const size_t length = std::strlen(text);
        if (size_t(m_end - m_p) < length || std::memcmp(m_p, text, length) != 0)
            return fail();
        m_p += length;
        return true;
    }

    bool string(Value& v)
    {
        ++m_p; // opening quote
        v.begin = m_p;
        v.escaped = false;
        while (m_p < m_end) {
            // Eight ordinary bytes at a time: no quote, backslash or control character.
            while (m_end - m_p >= 8) {
                quint64 block;
                std::memcpy(&block, m_p, 8);
                if (!isOrdinary8(block))
                    break;
                m_p += 8;
            }
            if (m_p >= m_end)
                break;
            const unsigned char c = static_cast<unsigned char>(*m_p);
            if (c == '"') {
                v.end = m_p++;
                return true;
            }
            if (c < 0x20)
                return fail();
            if (c == '\\') {
                v.escaped = true;
                if (m_end - m_p < 2)
                    return fail();
                const char e = m_p[1];
                if (e == 'u') {
                    if (m_end - m_p < 6)
                        return fail();
                    for (int i = 2; i < 6; ++i) {
                        if (!std::isxdigit(static_cast<unsigned char>(m_p[i])))
                            return fail();
                    }
                    m_p += 6;
                    continue;
                }
                if (!std::strchr("\"\\/bfnrt", e) || e == 0)
                    return fail();
                m_p += 2;
                continue;
            }
            ++m_p;
        }
        return fail();
    }

    bool number(Value& v)
    {
        const char* p = m_p;
        v.begin = p;
        if (p < m_end && *p == '-')
            ++p;
        if (p >= m_end)
            return fail();
        if (*p == '0')
            ++p;
        else if (*p >= '1' && *p <= '9') {
            while (p < m_end && *p >= '0' && *p <= '9')
                ++p;
        } else
            return fail();
        if (p < m_end && *p == '.') {
            ++p;
            if (p >= m_end || *p < '0' || *p > '9')
                return fail();
            while (p < m_end && *p >= '0' && *p <= '9')
                ++p;
        }
        if (p < m_end && (*p == 'e' || *p == 'E')) {
            ++p;
            if (p < m_end && (*p == '+' || *p == '-'))
                ++p;
            if (p >= m_end || *p < '0' || *p > '9')
                return fail();
            while (p < m_end && *p >= '0' && *p <= '9')
                ++p;
        }
        v.end = p;
        m_p = p;
        return true;
    }

    // Skips the object or array that starts here, checking its form. The
    // containers it is inside of are kept on a list, not on the call stack:
    // however deep a record nests its values, it is read and the rest with it.
    bool skipContainer()
    {
        QVarLengthArray<char, 64> closers;
        closers.append(*m_p == '{' ? '}' : ']');
        ++m_p;
        bool atStart = true; // nothing read yet in the innermost container
        while (!closers.isEmpty()) {
            const char close = closers.last();
            if (accept(close)) {
                closers.removeLast();
                atStart = false;
                continue;
            }
            if (!atStart && !expect(','))
                return false;
            atStart = false;
            if (close == '}') {
                skipSpace();
                Value key;
                if (m_p >= m_end || *m_p != '"' || !string(key) || !expect(':'))
                    return fail();
            }
            skipSpace();
            if (m_p < m_end && (*m_p == '{' || *m_p == '[')) {
                closers.append(*m_p == '{' ? '}' : ']');
                ++m_p;
                atStart = true;
                continue;
            }
            Value item;
            if (!value(item))
                return false;
        }
        return true;
    }

    const char* m_p;
    const char* m_end;
    bool m_ok = true;
};

void appendUtf8(QByteArray& out, char32_t u)
{
    if (u < 0x80) {
        out += char(u);
    } else if (u < 0x800) {
        out += char(0xC0 | (u >> 6));
        out += char(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += char(0xE0 | (u >> 12));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
    } else {
        out += char(0xF0 | (u >> 18));
        out += char(0x80 | ((u >> 12) & 0x3F));
        out += char(0x80 | ((u >> 6) & 0x3F));
        out += char(0x80 | (u & 0x3F));
    }
}

unsigned hex4(const char* p)
{
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
        const char c = p[i];
        value = value * 16 + unsigned(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return value;
}

// Well-formed UTF-8 to UTF-16. False on any ill-formed sequence; the caller
// then leaves the bytes to Qt's converter, which replaces such sequences.
bool decodeUtf8(const char* begin, const char* end, QString& out)
{
    out = QString(end - begin, Qt::Uninitialized); // never more UTF-16 units than bytes
    char16_t* const first = reinterpret_cast<char16_t*>(out.data());
    char16_t* d = first;
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    while (p < e) {
        while (e - p >= 8) {
            quint64 block;
            std::memcpy(&block, p, 8);
            if (block & 0x8080808080808080ull)
                break;
            for (int i = 0; i < 8; ++i)
                d[i] = p[i];
            d += 8;
            p += 8;
        }
        if (p >= e)
            break;
        const unsigned c = *p;
        if (c < 0x80) {
            *d++ = char16_t(c);
            ++p;
        } else if (c >= 0xC2 && c < 0xE0) {
            if (e - p < 2 || (p[1] & 0xC0) != 0x80)
                return false;
            *d++ = char16_t((c & 0x1F) << 6 | (p[1] & 0x3F));
            p += 2;
        } else if (c >= 0xE0 && c < 0xF0) {
            if (e - p < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
                return false;
            const char32_t u = (c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
            if (u < 0x800 || (u >= 0xD800 && u <= 0xDFFF))
                return false;
            *d++ = char16_t(u);
            p += 3;
        } else if (c >= 0xF0 && c < 0xF5) {
            if (e - p < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
                return false;
            const char32_t u = (c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F);
            if (u < 0x10000 || u > 0x10FFFF)
                return false;
            *d++ = QChar::highSurrogate(u);
            *d++ = QChar::lowSurrogate(u);
            p += 4;
        } else {
            return false;
        }
    }
    out.truncate(d - first);
    return true;
}

QString utf8Text(const char* begin, const char* end)
{
    QString text;
    if (!decodeUtf8(begin, end, text))
        text = QString::fromUtf8(begin, end - begin);
    return text;
}

// The text of a string value (checked by the reader); the same text the generic parser gives.
QString stringText(const Value& v)
{
    if (!v.escaped)
        return utf8Text(v.begin, v.end);
    QByteArray bytes;
    bytes.reserve(v.end - v.begin);
    for (const char* p = v.begin; p < v.end;) {
        if (*p != '\\') {
            const char* run = p;
            while (p < v.end && *p != '\\')
                ++p;
            bytes.append(run, p - run);
            continue;
        }
        const char e = p[1];
        if (e != 'u') {
            switch (e) {
            case 'b': bytes += '\b'; break;
            case 'f': bytes += '\f'; break;
            case 'n': bytes += '\n'; break;
            case 'r': bytes += '\r'; break;
            case 't': bytes += '\t'; break;
            default: bytes += e; break; // " \ /
            }
            p += 2;
            continue;
        }
        char32_t u = hex4(p + 2);
        p += 6;
        if (QChar::isHighSurrogate(u) && v.end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
            const unsigned low = hex4(p + 2);
            if (QChar::isLowSurrogate(low)) {
                u = QChar::surrogateToUcs4(char16_t(u), char16_t(low));
                p += 6;
            }
        }
        if (QChar::isSurrogate(u))
            u = 0xFFFD;
        appendUtf8(bytes, u);
    }
    return utf8Text(bytes.constData(), bytes.constData() + bytes.size());
}

// Whether a JSON number (checked by the reader) is smaller than 1 in
// magnitude: the decimal place of its first significant digit, moved by its
// exponent, lies right of the point.
bool belowOne(const char* p, const char* end)
{
    if (p < end && *p == '-')
        ++p;
    long long place = 0; // of the first significant digit: 0 for the ones, -1 for the tenths
    bool significant = false;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (significant)
            ++place;
        else if (*p != '0')
            significant = true;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
            if (significant)
                continue;
            --place;
            if (*p != '0')
                significant = true;
        }
    }
    if (!significant)
        return true;
    long long exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p < end && *p == '-';
        if (p < end && (*p == '-' || *p == '+'))
            ++p;
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            exponent = std::min(exponent * 10 + (*p - '0'), 1000000000LL); // far past any double either way
        if (negative)
            exponent = -exponent;
    }
    return place + exponent < 0;
}

std::optional<double> numberValue(const Value& v)
{
    double d = 0;
    auto result = std::from_chars(v.begin, v.end, d);
    if (result.ec != std::errc() && result.ec != std::errc::result_out_of_range)
        return std::nullopt;
    if (result.ec == std::errc::result_out_of_range) {
        // Too small for a double is zero; too large is beyond every range checked below.
        d = belowOne(v.begin, v.end) ? 0.0 : (*v.begin == '-' ? -1.0 : 1.0) * HUGE_VAL;
    }
    return d;
}

// Hex digit values; 0xFF for anything else.
struct HexTable {
    unsigned char value[256];
    constexpr HexTable() : value()
    {
        for (int i = 0; i < 256; ++i)
            value[i] = 0xFF;
        for (int i = 0; i < 10; ++i)
            value['0' + i] = static_cast<unsigned char>(i);
        for (int i = 0; i < 6; ++i) {
            value['a' + i] = static_cast<unsigned char>(10 + i);
            value['A' + i] = static_cast<unsigned char>(10 + i);
        }
    }
};
constexpr HexTable hexTable;

// `digits` hex digits at `s`, or false.
inline bool readHex(const char* s, int digits, quint64& out)
{
    quint64 value = 0;
    unsigned bad = 0;
    for (int i = 0; i < digits; ++i) {
        const unsigned char d = hexTable.value[static_cast<unsigned char>(s[i])];
        bad |= d;
        value = value << 4 | (d & 0x0F);
    }
    out = value;
    return bad != 0xFF && (bad & 0xF0) == 0;
}

std::optional<QUuid> uuidValue(const Value& v)
{
    if (v.escaped || v.end - v.begin != 36)
        return std::nullopt;
    const char* s = v.begin;
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        return std::nullopt;
    quint64 a, b, c, d, e;
    if (!readHex(s, 8, a) || !readHex(s + 9, 4, b) || !readHex(s + 14, 4, c) || !readHex(s + 19, 4, d)
        || !readHex(s + 24, 12, e))
        return std::nullopt;
    return QUuid(uint(a), ushort(b), ushort(c), uchar(d >> 8), uchar(d), uchar(e >> 40), uchar(e >> 32), uchar(e >> 24),
                 uchar(e >> 16), uchar(e >> 8), uchar(e));
}

enum Field {
    fId,
    fDate,
    fOriginalText,
    fProcessedText,
    fPresetName,
    fDurationSeconds,
    fWordCount,
    fCharacterCount,
    fIsOffline,
    fAudioFileName,
    fTranscriptionModel,
    fModifiedAt,
    fUnknown,
};

Field fieldOf(const Value& key)
{
    if (key.escaped)
        return fUnknown; // never written escaped; an escaped spelling of a known key is not worth the cost
    const auto length = key.end - key.begin;
    auto is = [&](const char* name) { return qsizetype(std::strlen(name)) == length && std::memcmp(key.begin, name, size_t(length)) == 0; };
    switch (length) {
    case 2: return is("id") ? fId : fUnknown;
    case 4: return is("date") ? fDate : fUnknown;
    case 9: return is("wordCount") ? fWordCount : is("isOffline") ? fIsOffline : fUnknown;
    case 10: return is("presetName") ? fPresetName : is("modifiedAt") ? fModifiedAt : fUnknown;
    case 12: return is("originalText") ? fOriginalText : fUnknown;
    case 13: return is("processedText") ? fProcessedText : is("audioFileName") ? fAudioFileName : fUnknown;
    case 14: return is("characterCount") ? fCharacterCount : fUnknown;
    case 15: return is("durationSeconds") ? fDurationSeconds : fUnknown;
    case 18: return is("transcriptionModel") ? fTranscriptionModel : fUnknown;
    default: return fUnknown;
    }
}

const char* fieldName(Field f)
{
    static const char* const names[] = { "id", "date", "originalText", "processedText", "presetName", "durationSeconds",
                                         "wordCount", "characterCount", "isOffline", "audioFileName",
                                         "transcriptionModel", "modifiedAt" };
    return f < fUnknown ? names[f] : "?";
}

// One record from the object the reader stands at. Syntax errors fail the
// reader; a well-formed object that is no valid record gives nothing and `error`.
std::optional<DictationRecord> readRecord(Reader& reader, QString& error)
{
    DictationRecord r = DictationRecord::blank();
    bool present[fUnknown] = {};
    // Of duplicate keys the last one counts, so a field's error is the one of
    // its last value.
    QString fieldError[fUnknown];

    auto typeError = [&](Field f, const char* expected) {
        fieldError[f] = QStringLiteral("\"%1\": expected %2").arg(QString::fromLatin1(fieldName(f)), QString::fromLatin1(expected));
    };
    auto text = [&](Field f, const Value& v, QString& out) {
        if (v.type == Type::string)
            out = stringText(v);
        else
            typeError(f, "a string");
    };
    auto optionalText = [&](Field f, const Value& v, std::optional<QString>& out) {
        if (v.type == Type::string)
            out = stringText(v);
        else
            typeError(f, "a string");
    };
    auto number = [&](Field f, const Value& v) -> std::optional<double> {
        if (v.type == Type::number)
            return numberValue(v);
        typeError(f, "a number");
        return std::nullopt;
    };
    auto integer = [&](Field f, const Value& v, qint64& out) {
        auto d = number(f, v);
        if (!d)
            return;
        if (!std::isfinite(*d) || std::trunc(*d) != *d || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0)
            typeError(f, "an integer");
        else
            out = qint64(*d);
    };
    auto date = [&](Field f, const Value& v) -> std::optional<QDateTime> {
        auto d = number(f, v);
        if (!d)
            return std::nullopt;
        if (!std::isfinite(*d) || std::fabs(*d) > 1e12) {
            typeError(f, "a date");
            return std::nullopt;
        }
        return dateFromSecondsSince2001(*d);
    };

    reader.expect('{');
    if (!reader.accept('}')) {
        for (;;) {
            Value key, v;
            reader.skipSpace();
            if (!reader.value(key) || key.type != Type::string || !reader.expect(':') || !reader.value(v)) {
                reader.fail();
                return std::nullopt;
            }
            const Field f = fieldOf(key);
            if (f != fUnknown) {
                // Null counts as absent; of duplicate keys the last one counts.
                present[f] = v.type != Type::null;
                fieldError[f].clear();
                if (present[f]) {
                    switch (f) {
                    case fId:
                        if (v.type != Type::string)
                            typeError(f, "a string");
                        else if (auto id = uuidValue(v))
                            r.id = *id;
                        else
                            typeError(f, "a UUID");
                        break;
                    case fDate:
                        if (auto d = date(f, v))
                            r.date = *d;
                        break;
                    case fOriginalText:
                        text(f, v, r.originalText);
                        break;
                    case fProcessedText:
                        text(f, v, r.processedText);
                        break;
                    case fPresetName:
                        optionalText(f, v, r.presetName);
                        break;
                    case fDurationSeconds:
                        if (auto d = number(f, v))
                            r.durationSeconds = DictationRecord::durationInRange(*d);
                        break;
                    case fWordCount:
                        integer(f, v, r.wordCount);
                        break;
                    case fCharacterCount:
                        integer(f, v, r.characterCount);
                        break;
                    case fIsOffline:
                        if (v.type == Type::boolean)
                            r.isOffline = v.boolean;
                        else
                            typeError(f, "a Boolean");
                        break;
                    case fAudioFileName:
                        optionalText(f, v, r.audioFileName);
                        break;
                    case fTranscriptionModel:
                        optionalText(f, v, r.transcriptionModel);
                        break;
                    case fModifiedAt:
                        r.modifiedAt = date(f, v);
                        break;
                    case fUnknown:
                        break;
                    }
                } else {
                    switch (f) {
                    case fPresetName: r.presetName.reset(); break;
                    case fIsOffline: r.isOffline.reset(); break;
                    case fAudioFileName: r.audioFileName.reset(); break;
                    case fTranscriptionModel: r.transcriptionModel.reset(); break;
                    case fModifiedAt: r.modifiedAt.reset(); break;
                    default: break;
                    }
                }
            }
            if (reader.accept('}'))
                break;
            if (!reader.expect(','))
                return std::nullopt;
        }
    }
    for (int f = 0; f < fUnknown && error.isEmpty(); ++f)
        error = fieldError[f];
    for (Field f : { fId, fDate, fOriginalText, fProcessedText, fDurationSeconds, fWordCount, fCharacterCount }) {
        if (!present[f] && error.isEmpty())
            error = QStringLiteral("\"%1\": missing").arg(QString::fromLatin1(fieldName(f)));
    }
    if (!error.isEmpty())
        return std::nullopt;
    return r;
}

} // namespace

QByteArray encode(const QList<DictationRecord>& records)
{
    return encode(records, 0, 0);
}

QByteArray encode(const QList<DictationRecord>& records, qsizetype headroom, qsizetype tailroom)
{
    qsizetype expected = 2 + headroom + tailroom;
    for (const DictationRecord& r : records)
        expected += 300 + (r.originalText.size() + r.processedText.size()) * 3 / 2;
    Writer w(expected);
    w.skip(headroom);
    w.byte('[');
    bool first = true;
    for (const DictationRecord& r : records) {
        if (!first)
            w.byte(',');
        first = false;
        writeRecord(w, r);
    }
    w.byte(']');
    w.skip(tailroom);
    return w.take();
}

QByteArray encode(const QList<DictationRecord>& records, const QSet<QUuid>& deletedIds)
{
    QByteArray out = encode(records);
    if (deletedIds.isEmpty())
        return out;
    out.chop(1); // the closing bracket
    bool first = records.isEmpty();
    const auto element = [&](const QByteArray& text) {
        if (!first)
            out.append(',');
        first = false;
        out.append(text);
    };
    for (const QUuid& id : deletedIds)
        element(QByteArrayLiteral("{\"deletedRecordId\":\"") + json::uuidString(id).toLatin1() + QByteArrayLiteral("\"}"));
    out.append(']');
    return out;
}

namespace {

// Takes a deletion element into `deletedIds`; false for anything else.
bool readDeletion(QByteArrayView element, QSet<QUuid>& deletedIds)
{
    const QJsonDocument document = QJsonDocument::fromJson(element.toByteArray());
    if (!document.isObject() || document.object().size() != 1)
        return false;
    const QJsonValue id = document.object().value(QStringLiteral("deletedRecordId"));
    const std::optional<QUuid> uuid = id.isString() ? json::parseUuid(id.toString()) : std::nullopt;
    if (!uuid)
        return false;
    deletedIds.insert(*uuid);
    return true;
}

} // namespace

std::optional<Decoded> decode(QByteArrayView json, const QString& logTag, bool withDeletions)
{
    Reader reader(json.constData(), json.constData() + json.size());
    Decoded decoded;
    // Room for as many records as the size suggests; pages of unused room are never touched.
    decoded.records.reserve(json.size() / 256 + 1);
    if (!reader.expect('['))
        return std::nullopt;
    if (!reader.accept(']')) {
        for (int index = 0;; ++index) {
            reader.skipSpace();
            QString error;
            std::optional<DictationRecord> record;
            const char* start = reader.position();
            if (start < json.constData() + json.size() && *start == '{') {
                record = readRecord(reader, error);
            } else {
                Value skipped;
                if (reader.value(skipped))
                    error = QStringLiteral("not an object");
            }
            if (!reader.ok())
                return std::nullopt;
            if (record) {
                DictationRecord::dropUnacceptableAudioFileName(*record);
                decoded.records.append(std::move(*record));
            } else if (withDeletions && *start == '{'
                       && readDeletion(QByteArrayView(start, reader.position() - start), decoded.deletedIds)) {
                // Not a record: what the session that kept them deleted.
            } else {
                ++decoded.skipped;
                json::logSkippedElement(logTag, QStringLiteral("history record"), index, error);
            }
            if (reader.accept(']'))
                break;
            if (!reader.expect(','))
                return std::nullopt;
        }
    }
    if (!reader.atEnd())
        return std::nullopt;
    return decoded;
}

} // namespace parlen::history_json
