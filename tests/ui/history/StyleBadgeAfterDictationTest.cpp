// The style badge of a dictation's history record, in the list and in the
// detail, after the dictation engine applied the style or failed to: a
// style that failed (online or on the device) left the text as it was
// transcribed, and the record says so by bearing no style.
#include "dictation/DictationTestSupport.h"

#include "ui/history/HistoryDetailView.h"
#include "ui/history/HistoryRecordList.h"
#include "ui/history/HistoryViews.h"

namespace parlen::test {

namespace {

const QString styleName = QStringLiteral("Úprava");
const QString spokenText = QStringLiteral("Posílám vám zprávu o zítřejší schůzce");

class StyleBadgeAfterDictationTest : public DictationTest {
protected:
    // The history file this test's dictations wrote goes with the test: the
    // other tests of this binary open theirs without this test's key.
    void TearDown() override
    {
        DictationTest::TearDown();
        store.flushPendingWrites();
        QDir(QFileInfo(EncryptedStorage::shared().historyFileURL()).absolutePath()).removeRecursively();
    }

    // One Soniox dictation (or an on-device one, `offline`) with the rewriting style selected.
    void dictate(bool offline)
    {
        Preset preset;
        preset.name = styleName;
        preset.systemPrompt = QStringLiteral("Uprav text.");
        store.selectPreset(preset, false);
        if (offline) {
            modelOnDisk(true);
            store.setOfflineModeEnabled(true);
            withKeys(true, false);
            whisper.transcript = spokenText;
            start();
        } else {
            withKeys(true, true);
            setMode(QStringLiteral("soniox"));
            start();
            soniox.finalText = spokenText;
        }
        ASSERT_EQ(engine->state(), S::recording);
        advance(2.0);
        engine->stopDictation();
        settle();
        advance(1.0);
        ASSERT_EQ(engine->state(), S::idle);
    }

    // The texts of the badges the history list shows for the newest record.
    QStringList listBadges()
    {
        HistoryListView list;
        list.resize(700, 400);
        list.historyModel()->setRecords(store.history());
        return list.badgeTexts(0);
    }
    // The texts of the badges the record's detail shows.
    QStringList detailBadges()
    {
        HistoryDetailView detail(store.history().first());
        QStringList texts;
        for (const HistoryBadgeView* badge : detail.findChildren<HistoryBadgeView*>())
            texts.append(badge->badge().text);
        return texts;
    }
};

} // namespace

TEST_F(StyleBadgeAfterDictationTest, AStyleThatFailedLeavesNoBadgeInTheListOrTheDetail)
{
    struct Case {
        const char* name;
        bool offline;
        bool fails;
        const char* badge; // the style's badge expected; none when null
    };
    const Case cases[] = {
        { "online, rewritten", false, false, "Úprava" },
        { "online, failed", false, true, nullptr },
        { "on the device, rewritten", true, false, "Úprava (offline)" },
        { "on the device, failed", true, true, nullptr },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.setHistory({});
        store.setOfflineModeEnabled(false);
        rewriter.fails = c.fails;
        styles.error = c.fails ? QStringLiteral("The local model failed") : QString();
        dictate(c.offline);
        ASSERT_EQ(store.history().size(), 1);
        const DictationRecord& record = store.history().first();
        if (c.fails) {
            EXPECT_EQ(record.processedText, spokenText) << "the text went in as transcribed";
        }
        for (const QStringList& badges : { listBadges(), detailBadges() }) {
            const QStringList styleBadges = badges.filter(styleName);
            if (c.badge) {
                EXPECT_EQ(styleBadges, QStringList { QString::fromUtf8(c.badge) }) << badges.join(u'|').toStdString();
            } else {
                EXPECT_TRUE(styleBadges.isEmpty()) << badges.join(u'|').toStdString();
            }
        }
    }
}

} // namespace parlen::test
