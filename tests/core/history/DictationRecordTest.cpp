#include "core/sync/SyncFieldEncryption.h"
#include "base/Clock.h"
#include "core/history/DictationRecord.h"
#include "platform/Crypto.h"
#include "platform/SecretStore.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <cmath>

using namespace parlen;

namespace {

const QString kService = QStringLiteral("app.parlen.cloudkit");
const QString kAccount = QStringLiteral("cloudkit_encryption_key");

QJsonObject parse(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

DictationRecord sample()
{
    return DictationRecord(QUuid::fromString(QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F")),
                           QDateTime(QDate(2025, 3, 1), QTime(10, 0), Qt::UTC), QStringLiteral("Dobrý den, světe."),
                           QStringLiteral("Dobrý den, světe!"), QStringLiteral("Přepis"), 4.25, true,
                           QStringLiteral("rec.m4a"), QStringLiteral("whisper-small"));
}

struct SyncedRecordTexts : ::testing::Test {
    VirtualClock clock;
    ScopedInstall<Clock> installClock { clock };
    MemorySecretStore keyring;
    ScopedInstall<SecretStore> installKeyring { keyring };
};

} // namespace

TEST(DictationRecord, CountsDescribeTheOriginalText)
{
    struct Case {
        const char* name;
        QString text;
        qint64 words;
        qint64 characters;
    };
    const Case cases[] = {
        { "empty", QString(), 0, 0 },
        { "tab and line breaks, padded", QStringLiteral("  one\ttwo\n\nthree  "), 3, 18 },
        { "comma joins", QStringLiteral("one,two"), 1, 7 },
        { "no-break space splits", QStringLiteral("one\u00A0two"), 2, 7 },
        { "line and paragraph separators", QStringLiteral("a\u2028b\u2029c\u0085d\u3000e"), 5, 9 },
        { "combining marks and emoji count once", QStringLiteral("e\u0301 \U0001F44D\U0001F3FD \U0001F468\u200D\U0001F469"), 3, 5 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRecord record(QUuid::createUuid(), QDateTime::currentDateTimeUtc(), c.text,
                               QStringLiteral("ten words of processed text that are never counted here at all"), std::nullopt, 1.0);
        EXPECT_EQ(record.wordCount, c.words);
        EXPECT_EQ(record.characterCount, c.characters);
    }
}

TEST(DictationRecord, InitializerStampsModifiedAtWithTheClock)
{
    VirtualClock clock(QDateTime(QDate(2025, 6, 1), QTime(8, 30), Qt::UTC));
    ScopedInstall<Clock> install(clock);
    DictationRecord record(QUuid::createUuid(), clock.now(), QStringLiteral("a b"), QStringLiteral("a b"), std::nullopt, 1.0);
    EXPECT_EQ(record.modifiedAt, clock.now());
    const QDateTime given(QDate(2024, 1, 1), QTime(0, 0), Qt::UTC);
    EXPECT_EQ(DictationRecord(QUuid::createUuid(), given, {}, {}, std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, given)
                  .modifiedAt,
              given);
}

TEST(DictationRecord, JsonRoundTripKeepsStoredCountsAndLeavesAbsentOptionalsOut)
{
    DictationRecord record = sample();
    record.wordCount = 99; // decoded records keep whatever was stored
    const QJsonObject json = record.toJson();
    EXPECT_EQ(json.value(QStringLiteral("id")).toString(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_DOUBLE_EQ(json.value(QStringLiteral("date")).toDouble(), 762516000.0);
    auto back = DictationRecord::fromJson(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, record);

    const QJsonObject minimal = parse(R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","date":0,"originalText":"a",
        "processedText":"b","durationSeconds":1.5,"wordCount":7,"characterCount":8})");
    auto decoded = DictationRecord::fromJson(minimal);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->wordCount, 7);
    EXPECT_FALSE(decoded->modifiedAt || decoded->isOffline || decoded->presetName || decoded->audioFileName
                 || decoded->transcriptionModel);
    const QJsonObject again = decoded->toJson();
    for (const char* key : { "modifiedAt", "isOffline", "presetName", "audioFileName", "transcriptionModel" })
        EXPECT_FALSE(again.contains(QString::fromLatin1(key))) << key;
}

TEST(DictationRecord, JsonDecodingIsStrict)
{
    const QJsonObject good = sample().toJson();
    struct Case {
        const char* name;
        std::function<void(QJsonObject&)> change;
    };
    const Case cases[] = {
        { "missing wordCount", [](QJsonObject& o) { o.remove(QStringLiteral("wordCount")); } },
        { "missing date", [](QJsonObject& o) { o.remove(QStringLiteral("date")); } },
        { "fractional count", [](QJsonObject& o) { o.insert(QStringLiteral("characterCount"), 3.5); } },
        { "string flag", [](QJsonObject& o) { o.insert(QStringLiteral("isOffline"), QStringLiteral("true")); } },
        { "lower-case braces id", [](QJsonObject& o) { o.insert(QStringLiteral("id"), QStringLiteral("{e621e1f8}")); } },
        { "numeric preset", [](QJsonObject& o) { o.insert(QStringLiteral("presetName"), 3); } },
    };
    for (const Case& c : cases) {
        QJsonObject o = good;
        c.change(o);
        QString error;
        EXPECT_FALSE(DictationRecord::fromJson(o, json::DateFormat::SecondsSince2001, &error)) << c.name;
        EXPECT_FALSE(error.isEmpty()) << c.name;
    }
    EXPECT_FALSE(DictationRecord::fromJson(QJsonValue(3)));
}

TEST(DictationRecord, AudioFileNameMustBeAPlainNameInsideTheAudioFolder)
{
    const QString folder = DictationRecord::audioFolder();
    EXPECT_TRUE(folder.endsWith(QStringLiteral("/Parlen/AudioHistory"))) << folder.toStdString();
    struct Case {
        QString name;
        bool accepted;
    };
    const Case cases[] = {
        { QStringLiteral("dictation_2025-03-01.m4a"), true },
        { QStringLiteral("záznam 1.m4a"), true },
        { QStringLiteral("..hidden"), true },
        { QString(), false },
        { QStringLiteral("."), false },
        { QStringLiteral(".."), false },
        { QStringLiteral("../../.ssh/id_rsa"), false },
        { QStringLiteral("sub/file.m4a"), false },
        { QStringLiteral("/etc/passwd"), false },
        { QStringLiteral("a\\b"), false },
        { QStringLiteral("bad\nname"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        DictationRecord record = sample();
        record.audioFileName = c.name;
        EXPECT_EQ(DictationRecord::isValidAudioFileName(c.name), c.accepted);
        EXPECT_EQ(record.audioFileURL().has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(*record.audioFileURL(), folder + QLatin1Char('/') + c.name);
        }

        QJsonObject json = record.toJson();
        test::LogCapture logs;
        auto decoded = DictationRecord::fromJson(json);
        ASSERT_TRUE(decoded); // the record itself is kept
        EXPECT_EQ(decoded->audioFileName.has_value(), c.accepted);
        EXPECT_EQ(logs.contains(QStringLiteral("not a plain file name")), !c.accepted);
    }
}

TEST(DictationRecord, HasAudioFileFollowsTheFileAndRefusesLinksLeadingOut)
{
    const QString folder = DictationRecord::audioFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    DictationRecord record = sample();
    record.audioFileName = QStringLiteral("present.m4a");
    const QString path = folder + QStringLiteral("/present.m4a");
    {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    EXPECT_TRUE(record.hasAudioFile());
    QFile::remove(path);
    EXPECT_FALSE(record.hasAudioFile());

    QTemporaryDir outside;
    const QString target = outside.filePath(QStringLiteral("secret"));
    QFile(target).open(QIODevice::WriteOnly);
    ASSERT_TRUE(QFile::link(target, folder + QStringLiteral("/link.m4a")));
    record.audioFileName = QStringLiteral("link.m4a");
    EXPECT_FALSE(record.audioFileURL());
    EXPECT_FALSE(record.hasAudioFile());
    QFile::remove(folder + QStringLiteral("/link.m4a"));
}

TEST_F(SyncedRecordTexts, SealedTextsHaveTheCombinedFormAndFreshNonces)
{
    SyncFieldEncryption& e = SyncFieldEncryption::shared();
    auto empty = e.encrypt(QString());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 40);
    EXPECT_EQ(e.decrypt(*empty), QString());
    ASSERT_TRUE(keyring.contains(kService, kAccount));
    EXPECT_EQ(keyring.read(kService, kAccount).data.size(), 32);

    for (int n : { 1, 2, 3, 100, 5000 }) {
        const QString text(n, QLatin1Char('x'));
        auto a = e.encrypt(text);
        auto b = e.encrypt(text);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->size(), 4 * ((n + 28 + 2) / 3)) << n;
        EXPECT_FALSE(a->contains(QLatin1Char('\n')));
        EXPECT_NE(*a, *b);
        EXPECT_EQ(e.decrypt(*a), text);
        EXPECT_EQ(e.decrypt(*b), text);
    }
    EXPECT_EQ(e.decrypt(*e.encrypt(QStringLiteral("Příliš žluťoučký kůň 🐎"))), QStringLiteral("Příliš žluťoučký kůň 🐎"));
}

TEST_F(SyncedRecordTexts, OpeningNeverCreatesTheKey)
{
    SyncFieldEncryption& e = SyncFieldEncryption::shared();
    const QByteArray otherKey = *crypto::makeAes256Key();
    const QString sealedElsewhere = QString::fromLatin1(crypto::sealAesGcm(otherKey, "hello").box->toBase64());

    // Not base64, or too short: the keyring is not even asked.
    for (const QString& text : { QStringLiteral("A plain sentence."), QStringLiteral("YWJj\nZGVm"),
                                 QString::fromLatin1(QByteArray(27, 'x').toBase64()) }) {
        EXPECT_FALSE(e.decrypt(text));
    }
    EXPECT_EQ(keyring.reads, 0);
    // A decodable box with no key in the keyring: nothing, and still no key.
    EXPECT_FALSE(e.decrypt(sealedElsewhere));
    EXPECT_EQ(keyring.size(), 0u);
    EXPECT_EQ(keyring.writes, 0);

    // Under another key, altered, or not UTF-8 inside: nothing; the stored key stays.
    ASSERT_TRUE(e.encrypt(QStringLiteral("make the key")));
    const QByteArray key = keyring.read(kService, kAccount).data;
    EXPECT_FALSE(e.decrypt(sealedElsewhere));
    QByteArray box = QByteArray::fromBase64(e.encrypt(QStringLiteral("text"))->toLatin1());
    box[13] = char(box[13] ^ 1);
    EXPECT_FALSE(e.decrypt(QString::fromLatin1(box.toBase64())));
    EXPECT_FALSE(e.decrypt(QString::fromLatin1(crypto::sealAesGcm(key, "\xff\xfe").box->toBase64())));
    EXPECT_EQ(keyring.read(kService, kAccount).data, key);
}

TEST_F(SyncedRecordTexts, NoSealedTextWithoutAUsableStoredKey)
{
    SyncFieldEncryption& e = SyncFieldEncryption::shared();
    struct Case {
        const char* name;
        bool locked;
        bool failWrites;
        std::optional<QByteArray> storedKey;
    };
    const Case cases[] = {
        { "locked keyring", true, false, std::nullopt },
        { "locked keyring with a key", true, false, QByteArray(32, 'k') },
        { "key cannot be stored", false, true, std::nullopt },
        { "stored key of a wrong length", false, false, QByteArray(20, 'k') },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemorySecretStore store;
        ScopedInstall<SecretStore> install(store);
        if (c.storedKey)
            store.write(kService, kAccount, *c.storedKey);
        store.locked = c.locked;
        store.failWrites = c.failWrites;
        test::LogCapture logs;
        EXPECT_FALSE(e.encrypt(QStringLiteral("private words")));
        EXPECT_EQ(logs.contains(QStringLiteral("[SyncFieldEncryption] Failed to save key: ")), c.failWrites);
        store.locked = false;
        EXPECT_EQ(store.contains(kService, kAccount), c.storedKey.has_value());
        if (c.storedKey) {
            EXPECT_EQ(store.read(kService, kAccount).data, *c.storedKey);
        }
        EXPECT_EQ(store.removes, 0);
    }
}

TEST_F(SyncedRecordTexts, RecordFormRoundTrip)
{
    const DictationRecord record = sample();
    auto cloud = record.toRecord(CloudRecordZone {});
    ASSERT_TRUE(cloud);
    EXPECT_EQ(cloud->recordType(), QStringLiteral("DictationRecord"));
    EXPECT_EQ(cloud->recordName(), QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    EXPECT_EQ(cloud->int64(QStringLiteral("isEncrypted")), 1);
    EXPECT_NE(cloud->string(QStringLiteral("originalText")), record.originalText);
    EXPECT_NE(cloud->string(QStringLiteral("processedText")), record.processedText);
    EXPECT_EQ(cloud->int64(QStringLiteral("isOffline")), 1);
    EXPECT_EQ(cloud->int64(QStringLiteral("wordCount")), 3);
    EXPECT_FALSE(cloud->has(QStringLiteral("audioFileName")));

    auto back = DictationRecord::fromRecord(*cloud);
    ASSERT_TRUE(back);
    DictationRecord expected = record;
    expected.audioFileName.reset(); // saved audio stays on the device
    EXPECT_EQ(*back, expected);

    // No isOffline written; reading gives false. No modifiedAt: the time of writing is sent.
    DictationRecord bare = record;
    bare.isOffline.reset();
    bare.modifiedAt.reset();
    auto bareCloud = bare.toRecord(CloudRecordZone {});
    ASSERT_TRUE(bareCloud);
    EXPECT_FALSE(bareCloud->has(QStringLiteral("isOffline")));
    EXPECT_EQ(bareCloud->date(QStringLiteral("modifiedAt")), clock.now());
    EXPECT_EQ(DictationRecord::fromRecord(*bareCloud)->isOffline, false);
}

TEST_F(SyncedRecordTexts, RecordsAreNeverSentInTheClear)
{
    keyring.locked = true;
    test::LogCapture logs;
    EXPECT_FALSE(sample().toRecord(CloudRecordZone {}));
    EXPECT_TRUE(logs.contains(QStringLiteral("not sent: its texts could not be encrypted")));
    keyring.locked = false;
    keyring.failWrites = true;
    EXPECT_FALSE(sample().toRecord(CloudRecordZone {}));
    EXPECT_EQ(keyring.size(), 0u);
}

TEST_F(SyncedRecordTexts, RecordFormReading)
{
    const DictationRecord record = sample();
    const CloudRecord sealed = *record.toRecord(CloudRecordZone {});
    const QString sealedText = *sealed.string(QStringLiteral("originalText"));

    struct Case {
        const char* name;
        std::function<void(CloudRecord&)> change;
        bool produced;
        QString originalText;
    };
    const Case cases[] = {
        { "not encrypted: texts as stored", [&](CloudRecord& r) {
              r.setInt64(QStringLiteral("isEncrypted"), 0);
          }, true, sealedText },
        { "flag absent: texts as stored", [&](CloudRecord& r) { r.remove(QStringLiteral("isEncrypted")); }, true, sealedText },
        { "flag 2: texts as stored", [&](CloudRecord& r) { r.setInt64(QStringLiteral("isEncrypted"), 2); }, true, sealedText },
        { "plain words: texts as stored", [&](CloudRecord& r) {
              r.setInt64(QStringLiteral("isEncrypted"), 0);
              r.setString(QStringLiteral("originalText"), QStringLiteral("jedna dvě"));
          }, true, QStringLiteral("jedna dvě") },
        { "encrypted but not base64", [&](CloudRecord& r) {
              r.setString(QStringLiteral("originalText"), QStringLiteral("not base64"));
          }, false, {} },
        { "encrypted processed text in plain", [&](CloudRecord& r) {
              r.setString(QStringLiteral("processedText"), QStringLiteral("plain"));
          }, false, {} },
        { "missing date", [&](CloudRecord& r) { r.remove(QStringLiteral("date")); }, false, {} },
        { "duration as text", [&](CloudRecord& r) { r.setString(QStringLiteral("durationSeconds"), QStringLiteral("4")); }, false, {} },
        { "missing processed text", [&](CloudRecord& r) { r.remove(QStringLiteral("processedText")); }, false, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CloudRecord r = sealed;
        c.change(r);
        auto read = DictationRecord::fromRecord(r);
        ASSERT_EQ(read.has_value(), c.produced);
        if (read) {
            EXPECT_EQ(read->originalText, c.originalText);
            EXPECT_EQ(read->wordCount, DictationRecord::countWords(c.originalText));
        }
    }
    CloudRecord badName(QStringLiteral("DictationRecord"), QStringLiteral("not-a-uuid"));
    for (const auto& [key, value] : sealed.fields().asKeyValueRange())
        badName.setRaw(key, value);
    EXPECT_FALSE(DictationRecord::fromRecord(badName));

    // A missing modification date becomes the time of reading.
    CloudRecord undated = sealed;
    undated.remove(QStringLiteral("modifiedAt"));
    clock.advanceSeconds(60);
    EXPECT_EQ(DictationRecord::fromRecord(undated)->modifiedAt, clock.now());
}

TEST_F(SyncedRecordTexts, ReadingASealedRecordWithoutTheKeyGivesNothingAndCreatesNoKey)
{
    const CloudRecord sealed = *sample().toRecord(CloudRecordZone {});
    MemorySecretStore otherDevice;
    ScopedInstall<SecretStore> install(otherDevice);
    test::LogCapture logs;
    EXPECT_FALSE(DictationRecord::fromRecord(sealed));
    EXPECT_TRUE(logs.contains(QStringLiteral("could not be decrypted")));
    EXPECT_EQ(otherDevice.size(), 0u);
    otherDevice.locked = true;
    EXPECT_FALSE(DictationRecord::fromRecord(sealed));
    EXPECT_EQ(otherDevice.writes, 0);
}
