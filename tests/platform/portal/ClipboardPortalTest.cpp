// The clipboard through the desktop's Clipboard portal, on the RemoteDesktop
// session, against a fake desktop portal on a private bus: the text goes onto
// the clipboard and is handed over when another program pastes, the person's
// clipboard (every format) comes back; a copy elsewhere ends what this
// program holds; a clipboard the desktop does not give, and a session the
// desktop closes, leave the clipboard to the fallback; the paste keys and the
// clipboard of the program share one session; a dictation's insertion through
// both is confirmed by the application's fetch.
#include "platform/PortalClipboard.h"

#include "FakePortal.h"

#include "platform/BackendChoice.h"
#include "platform/DesktopInterfaceBackends.h"
#include "platform/FocusSource.h"
#include "platform/FocusWorkspace.h"
#include "processing/TextInserter.h"
#include "platform/SecretStore.h"

#include "support/Coroutines.h"
#include "support/InsertionOutcomePrinter.h"
#include "support/LogCapture.h"
#include "support/Wait.h"

#include <QTimer>

#include <gtest/gtest.h>

namespace parlen {

namespace {

using State = PortalRemoteDesktop::State;
using Formats = QList<QPair<QString, QByteArray>>;

const QString utf8Text = QStringLiteral("text/plain;charset=utf-8");

// Larger than a pipe's buffer, with zero bytes in it.
QByteArray pictureBytes()
{
    QByteArray bytes("\x89PNG\r\n\x1a\n", 8);
    for (int i = 0; i < 200'000; ++i)
        bytes.append(char(i % 251));
    return bytes;
}

class ClipboardPortalTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(portal.isThere()) << "the fake portal is not on this bus"; }

    State started()
    {
        auto result = test::launch(session->start());
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }));
        return result->value_or(State::idle);
    }
    // What another program got when it pasted `type`.
    test::FakePortal::Pasted pasteNow(const QString& type)
    {
        const qsizetype before = portal.pasted().size();
        portal.paste(type);
        EXPECT_TRUE(test::waitUntil([&] { return portal.pasted().size() > before; })) << qPrintable(type);
        const auto all = portal.pasted();
        return all.size() > before ? all.last() : test::FakePortal::Pasted {};
    }
    void copyElsewhere(const Formats& formats)
    {
        const quint64 changes = clipboard.changeCount();
        portal.copy(formats);
        ASSERT_TRUE(test::waitUntil([&] { return clipboard.changeCount() > changes; }));
    }
    void copyGeneratedElsewhere(const QList<test::FakePortal::Generated>& formats)
    {
        const quint64 changes = clipboard.changeCount();
        portal.copyGenerated(formats);
        ASSERT_TRUE(test::waitUntil([&] { return clipboard.changeCount() > changes; }));
    }
    Clipboard::Snapshot snapshotInBackground()
    {
        auto result = test::launch(clipboard.snapshotInBackground());
        EXPECT_TRUE(test::waitUntil([&] { return result->has_value(); }, 30000));
        return result->value_or(Clipboard::Snapshot {});
    }

    test::FakePortal portal;
    MemorySecretStore secrets;
    ScopedInstall<SecretStore> installSecrets { secrets };
    std::shared_ptr<PortalRemoteDesktop> session = std::make_shared<PortalRemoteDesktop>();
    MemoryClipboard* fallback = new MemoryClipboard;
    PortalClipboard clipboard { session, std::unique_ptr<Clipboard>(fallback) };
};

} // namespace

TEST_F(ClipboardPortalTest, TheTextIsPastedFromTheClipboardAndThePersonsClipboardComesBack)
{
    ASSERT_EQ(started(), State::active);
    ASSERT_TRUE(clipboard.isActive());
    const qsizetype sessions = portal.sessions().size();
    const Formats persons { { QStringLiteral("text/html"), QByteArray("<b>p\xc5\x99\x65\x64</b>") },
                            { QStringLiteral("image/png"), pictureBytes() } };
    copyElsewhere(persons);
    const Clipboard::Snapshot kept = clipboard.snapshot();
    EXPECT_EQ(kept.formats, persons);

    const QString text = QStringLiteral("Dobrý den, řekl žluťoučký kůň");
    clipboard.setText(text);
    EXPECT_TRUE(clipboard.holdsOwnContent());
    EXPECT_EQ(clipboard.readsBy(TargetWindow {}), 0);
    EXPECT_EQ(clipboard.text(), text);
    const auto pasted = pasteNow(utf8Text);
    EXPECT_EQ(pasted, (test::FakePortal::Pasted { utf8Text, text.toUtf8(), true }));
    EXPECT_EQ(clipboard.readsBy(TargetWindow {}), 1) << "the fetch confirms the paste";
    EXPECT_EQ(pasteNow(QStringLiteral("image/png")).success, false) << "only what was offered is handed over";

    clipboard.restore(kept);
    for (const auto& [type, data] : persons)
        EXPECT_EQ(pasteNow(type), (test::FakePortal::Pasted { type, data, true })) << qPrintable(type);
    EXPECT_EQ(portal.sessions().size(), sessions) << "one session for the program's life";
    EXPECT_EQ(fallback->changes, 0u);
}

TEST_F(ClipboardPortalTest, ACopyInAnotherProgramEndsWhatThisProgramHolds)
{
    ASSERT_EQ(started(), State::active);
    clipboard.setText(QStringLiteral("dictated"));
    ASSERT_TRUE(test::waitUntil([&] { return pasteNow(utf8Text).data == "dictated"; }));
    copyElsewhere({ { QStringLiteral("text/plain"), QByteArray("copied since") } });
    EXPECT_FALSE(clipboard.holdsOwnContent());
    EXPECT_EQ(clipboard.text(), QStringLiteral("copied since"));
    EXPECT_EQ(clipboard.snapshot().formats, (Formats { { QStringLiteral("text/plain"), QByteArray("copied since") } }));
}

// The person's clipboard is read off the interface thread: while its owner
// holds a large format back half way, the interface goes on with its events,
// and the format arrives whole once the owner goes on. What this program
// offers itself is known without asking.
TEST_F(ClipboardPortalTest, TheSnapshotLeavesTheInterfaceThreadFreeWhileTheOwnerIsSlow)
{
    ASSERT_EQ(started(), State::active);
    clipboard.snapshotBudgetMs = 600'000; // only the owner decides when the format ends
    constexpr qsizetype size = 3'000'000;
    copyGeneratedElsewhere({ { utf8Text, 12 }, { QStringLiteral("image/png"), size, 100'000 } });

    const uint heldBefore = portal.heldBack();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    timer.start(0);
    auto snapshot = test::launch(clipboard.snapshotInBackground());
    EXPECT_FALSE(snapshot->has_value()) << "the snapshot is not taken on the interface thread";
    ASSERT_TRUE(test::waitUntil([&] { return portal.heldBack() > heldBefore; }, 30000))
        << "the owner is in the middle of the picture";
    const int ticksWhenHeld = ticks;
    ASSERT_TRUE(test::waitUntil([&] { return ticks > ticksWhenHeld; })) << "the interface thread goes on";
    EXPECT_FALSE(snapshot->has_value());
    portal.serveOn();
    ASSERT_TRUE(test::waitUntil([&] { return snapshot->has_value(); }, 30000));
    timer.stop();
    EXPECT_EQ((*snapshot)->formats,
              (Formats { { utf8Text, test::FakePortal::generated(12) },
                         { QStringLiteral("image/png"), test::FakePortal::generated(size) } }));

    clipboard.setText(QStringLiteral("vlastní"));
    auto own = test::launch(clipboard.snapshotInBackground());
    ASSERT_TRUE(own->has_value()) << "nothing to wait for";
    EXPECT_EQ((*own)->formats.size(), clipboardTextFormats().size());
    EXPECT_EQ((*own)->formats.value(0), qMakePair(clipboardTextFormats().constFirst(), QStringLiteral("vlastní").toUtf8()));
}

// A format over the size limit, or one that would take the snapshot past it,
// is not kept; the time budget ends a format its owner never finishes, and
// nothing after it is read.
TEST_F(ClipboardPortalTest, ASnapshotKeepsToItsSizeAndTimeLimits)
{
    ASSERT_EQ(started(), State::active);
    test::LogCapture logs;
    const auto notKept = [&](const QString& type) {
        return logs.contains(
            QStringLiteral("[Clipboard] ⚠️ The clipboard's \"%1\" could not be read; it is not kept").arg(type));
    };
    clipboard.snapshotLimit = 1'000'000;
    clipboard.snapshotBudgetMs = 600'000;
    copyGeneratedElsewhere({ { QStringLiteral("image/png"), 1'000'001 },
                             { QStringLiteral("text/plain"), 600'000 },
                             { QStringLiteral("text/html"), 400'001 },
                             { utf8Text, 400'000 } });
    EXPECT_EQ(snapshotInBackground().formats,
              (Formats { { QStringLiteral("text/plain"), test::FakePortal::generated(600'000) },
                         { utf8Text, test::FakePortal::generated(400'000) } }));
    EXPECT_TRUE(notKept(QStringLiteral("image/png")));
    EXPECT_TRUE(notKept(QStringLiteral("text/html")));
    EXPECT_FALSE(notKept(utf8Text));

    clipboard.snapshotBudgetMs = 500;
    copyGeneratedElsewhere({ { QStringLiteral("image/bmp"), 3'000'000, 1000 }, { QStringLiteral("text/plain"), 12 } });
    EXPECT_TRUE(snapshotInBackground().isEmpty());
    EXPECT_TRUE(notKept(QStringLiteral("image/bmp")));
    EXPECT_TRUE(notKept(QStringLiteral("text/plain")));
}

TEST_F(ClipboardPortalTest, WithoutTheClipboardPortalTheKeysStillWorkAndTheFallbackHoldsTheText)
{
    // 1: the person leaves the clipboard out in the dialog; 2: no such interface.
    for (const uint refusal : { 1u, 2u }) {
        auto own = std::make_shared<PortalRemoteDesktop>();
        auto* memory = new MemoryClipboard;
        PortalClipboard refused(own, std::unique_ptr<Clipboard>(memory));
        PortalKeyInjector keys(own);
        portal.respondNext(QStringLiteral("cb.RequestClipboard"), refusal);
        auto result = test::launch(own->start());
        ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); })) << refusal;
        EXPECT_EQ(result->value(), State::active) << refusal;
        EXPECT_TRUE(keys.isAvailable()) << refusal;
        EXPECT_FALSE(refused.isActive()) << refusal;
        refused.setText(QStringLiteral("kept here"));
        EXPECT_EQ(memory->text(), QStringLiteral("kept here")) << refusal;
    }
}

TEST_F(ClipboardPortalTest, ASessionClosedByTheDesktopLeavesTheClipboardToTheFallback)
{
    ASSERT_EQ(started(), State::active);
    clipboard.setText(QStringLiteral("before"));
    portal.closeSession(session->sessionHandle());
    ASSERT_TRUE(test::waitUntil([&] { return session->state() == State::closed; }));
    EXPECT_FALSE(clipboard.isActive());
    clipboard.setText(QStringLiteral("after"));
    EXPECT_EQ(fallback->text(), QStringLiteral("after"));
    EXPECT_FALSE(pasteNow(utf8Text).success) << "closing the session empties the desktop's clipboard";
}

TEST_F(ClipboardPortalTest, AnInsertionIsConfirmedByTheFetchAndThePersonsClipboardComesBack)
{
    PortalKeyInjector keys(session);
    ASSERT_EQ(started(), State::active);
    const Formats persons { { QStringLiteral("image/png"), pictureBytes() } };
    copyElsewhere(persons);
    FakeFocusSource focus;
    focus.start();
    focus.focus(TargetWindow { 7, 70, QStringLiteral("gedit"), QStringLiteral("Gedit"), QString() });
    FocusWorkspace workspace;
    ScopedInstall<Clipboard> installClipboard(clipboard);
    ScopedInstall<KeyInjector> installKeys(keys);
    ScopedInstall<FocusSource> installFocus(focus);
    ScopedInstall<Workspace> installWorkspace(workspace);

    TextInserter inserter;
    const qsizetype pastes = portal.pasted().size();
    auto result = test::launch(inserter.insert(QStringLiteral("Vložený text"), workspace.activeWindow(),
                                               ClipboardAfterInsertion::restorePrevious));
    ASSERT_TRUE(test::waitUntil([&] { return result->has_value(); }, 15000));
    EXPECT_EQ((*result)->outcome, InsertionOutcome::inserted);
    EXPECT_FALSE((*result)->unconfirmed);
    ASSERT_TRUE(test::waitUntil([&] { return portal.pasted().size() > pastes; }));
    EXPECT_EQ(portal.pasted().at(pastes), (test::FakePortal::Pasted { utf8Text, QStringLiteral("Vložený text").toUtf8(), true }));
    EXPECT_TRUE(test::waitUntil([&] { return !inserter.isRestorePending(); }, 15000));
    EXPECT_EQ(pasteNow(QStringLiteral("image/png")), (test::FakePortal::Pasted { QStringLiteral("image/png"), pictureBytes(), true }))
        << "the person's clipboard is back";
}

TEST_F(ClipboardPortalTest, ThePasteKeysAndTheClipboardShareOneSession)
{
    offerDesktopInterfaceBackends();
    DesktopSession gnome;
    gnome.type = SessionType::wayland;
    gnome.family = CompositorFamily::gnome;
    const qsizetype sessions = portal.sessions().size();
    QString keysName;
    QString clipboardName;
    std::unique_ptr<KeyInjector> keys = BackendChoice<KeyInjector>::choose(gnome, &keysName);
    std::unique_ptr<Clipboard> chosen = BackendChoice<Clipboard>::choose(gnome, &clipboardName);
    BackendChoice<KeyInjector>::withdrawAll();
    BackendChoice<Clipboard>::withdrawAll();
    BackendChoice<FocusSource>::withdrawAll();
    EXPECT_EQ(keysName, QStringLiteral("RemoteDesktop portal"));
    ASSERT_EQ(clipboardName, QStringLiteral("Clipboard portal"));
    auto* portalClipboard = dynamic_cast<PortalClipboard*>(chosen.get());
    ASSERT_TRUE(portalClipboard);
    ASSERT_TRUE(test::waitUntil([&] { return keys->isAvailable() && portalClipboard->isActive(); }));
    EXPECT_EQ(portal.sessions().size(), sessions + 1);
}

} // namespace parlen
