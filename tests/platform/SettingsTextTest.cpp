// The settings' text is read and made in memory: every value reads as
// QSettings reads it from a file holding the same bytes, and the text made
// for values is byte for byte what QSettings writes for them, so files of
// earlier versions read whole and later versions read what this one writes.
#include "platform/SettingsText.h"

#include "support/QtPrinters.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QRect>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimeZone>

using namespace parlen;

QT_BEGIN_NAMESPACE
// A value with its type, for the failure messages.
inline void PrintTo(const QVariant& value, std::ostream* os)
{
    QString text;
    QDebug(&text) << value;
    *os << text.toStdString();
}
QT_END_NAMESPACE

namespace {

// Every key and value QSettings reads from a file holding `text`.
std::map<QString, QVariant> readByQSettings(const QByteArray& text)
{
    // A folder of its own each time: QSettings keeps what it read of a file name.
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("read.conf"));
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
    file.close();
    const QSettings settings(path, QSettings::IniFormat);
    std::map<QString, QVariant> values;
    for (const QString& key : settings.allKeys()) {
        // Keys no call can name ("", "a//b") are left out.
        if (!key.isEmpty() && settings.contains(key))
            values[key] = settings.value(key);
    }
    return values;
}

// The file QSettings writes for `values`, set in their order into a new file.
QByteArray writtenByQSettings(const std::map<QString, QVariant>& values)
{
    const QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("written.conf"));
    {
        QSettings settings(path, QSettings::IniFormat);
        for (const auto& [key, value] : values)
            settings.setValue(key, value);
        settings.sync();
        EXPECT_EQ(settings.status(), QSettings::NoError);
    }
    // No file at all for no values.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

TEST(SettingsText, ReadsEveryValueAsQSettingsDoes)
{
    const QByteArray texts[] = {
        "",
        "; nothing but comments\n;another = one\n\n   ; indented\n",
        "[General]\nflag=yes\nnumber=3.5\ncount=12\nreal=abc\ntext=hello\nlist=a, b\n\x01\x02garbage line\n",
        "\xef\xbb\xbf[General]\r\nwindows=line ends\r\n\r\n[sync]\r\nenabled=true\r\n",
        "key = spaced value   \nquoted=\"  kept  \"\ntrailing=\\x20\nmixed=a\\tb\\nc\\\\d\\\"e\\?\\'\n",
        "hex=\\x41\\x10f\\x263a!\noctal=\\101\\0\\7x\nunknown=a\\qb\njoined=one \\\ntwo\nend=abc  \\",
        "[a]\nb=1\n[c]\nd=2\n[a]\ne=3\nb=4\n",
        "[General]\nx=1\nx=2\n[%General]\ny=3\n[sec%20tion]\nk%E9y=v\n[%U0161]\nsub\\key=w\n",
        "emptyList=@Invalid()\none=\"one, item\"\nlist=\"a, b\", c ,d\nnested=\"x\"y\"z\"\natlist=@@a, b\n",
        "bytes=@ByteArray(ab\\0cd)\nat=@@mention\nat2=@unknown(x)\nrect=@Rect(1 2 3 4)\nsize=@Size(5 6)\npoint=@Point(7 8)\n",
        "badrect=@Rect(1 2)\ninvalid=@Invalid()\ncomment=value ; a note\nsemi=\"a;b\"\nequals=a=b=c\n",
        "utf=Příliš žluťoučký kůň 🐴\nmultiline=\"first\nsecond\"\n[unclosed\nk=v\n  [General]  \nlate=1\n",
        "[General]\n=no key\n\\=slash\n[g]\n\\\\=double\n",
    };
    for (const QByteArray& text : texts) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(settingsText::parse(text), readByQSettings(text));
    }
}

TEST(SettingsText, MakesTheTextQSettingsWritesAndReadsItBack)
{
    const QDateTime when(QDate(2026, 12, 16), QTime(14, 5, 30, 250), QTimeZone::utc());
    const std::map<QString, QVariant> tables[] = {
        {},
        { { QStringLiteral("only"), QStringLiteral("one") } },
        {
            { QStringLiteral("appLanguage"), QStringLiteral("cs") },
            { QStringLiteral("hasCompletedOnboarding"), true },
            { QStringLiteral("count"), 42 },
            { QStringLiteral("big"), qint64(-9007199254740993LL) },
            { QStringLiteral("ratio"), 0.25 },
            { QStringLiteral("dictionary"), QStringLiteral("[{\"word\":\"Parlen\",\"id\":\"a=b;c,d\"}]") },
            { QStringLiteral("sync/account"), QStringLiteral("uživatel@example.com") },
            { QStringLiteral("sync/enabled"), false },
            { QStringLiteral("zeta"), QStringLiteral(" leading and trailing ") },
            { QStringLiteral("lastAutomaticBackupDate"), when },
        },
        {
            { QStringLiteral("at"), QStringLiteral("@mention") },
            { QStringLiteral("controls"), QStringLiteral("tab\there\nnew line \"quoted\" back\\slash \x01\x7f end") },
            { QStringLiteral("hexAfterEscape"), QString(QStringLiteral("a\x01") + QStringLiteral("bc")) },
            { QStringLiteral("nul"), QString(QChar(0)) + QStringLiteral("1") },
            { QStringLiteral("emoji"), QStringLiteral("kůň 🐴 ∑") },
            { QStringLiteral("bytes"), QByteArray("\x00\x01\xff text", 8) },
            { QStringLiteral("list"), QStringList { QStringLiteral("a"), QStringLiteral("b, c"), QStringLiteral("@d") } },
            { QStringLiteral("emptyList"), QStringList {} },
            { QStringLiteral("singleList"), QStringList { QStringLiteral("alone") } },
            { QStringLiteral("variants"), QVariantList { 1, QStringLiteral("two") } },
            { QStringLiteral("rect"), QRect(1, -2, 30, 40) },
            { QStringLiteral("General/inner"), QStringLiteral("a section named General") },
            { QStringLiteral("klíč s mezerou/pod klíč/hlubší"), QStringLiteral("nested") },
            { QStringLiteral("Ω"), QStringLiteral("wide key") },
            { QStringLiteral("empty"), QString() },
        },
    };
    for (const std::map<QString, QVariant>& values : tables) {
        const QByteArray expected = writtenByQSettings(values);
        const QByteArray made = settingsText::format(values);
        EXPECT_EQ(made, expected);
        EXPECT_EQ(settingsText::parse(made), readByQSettings(expected));
    }
}
