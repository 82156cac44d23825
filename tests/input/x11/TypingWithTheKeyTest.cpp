// Typing with the dictation key on a real X server (with-xvfb.sh: Xvfb,
// openbox, the accessibility bus): right Shift is the dictation key, and the
// user types capitals, selects with Shift+Left and Shift+clicks into an
// editor. xdotool presses the keys through XTest, as a keyboard would; the
// windows, the focus, the clipboard and the paste keys are real, the Soniox
// stream is a fake, and the program's time runs on the virtual clock, moved
// between the key events as the user's time would (90 ms apart, or 60 ms).
//
// A press of the key during which another key or a button goes down before
// anything records is typing: no recording, no tap, no hands-free start or
// stop; everything typed reaches the editor and nothing is pasted. The key
// alone still dictates. What a dictation recorded is never lost: typing once
// it records keeps its text out of the window (in the history, the user
// told), and a key rolled into the tap that ends a hands-free dictation
// leaves the stop as it is. The key is held while any keyboard holds it, and
// a touch of it starts nothing.

#include "dictation/DictationTestSupport.h"
#include "platform/GlobalClickMonitor.h"
#include "platform/X11Connection.h"
#include "support/X11TargetWindow.h"

#include "RealX11Input.h"
#include "SecondKeyboard.h"
#include "Xdotool.h"

#include "core/localization/LocalizationManager.h"

#include <QGuiApplication>

#include <algorithm>

using namespace parlen;
using namespace parlen::test;

namespace {

const QString spokenWords = QStringLiteral("nový řádek");

class X11TypingWithTheKey : public DictationTest {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        DictationTest::SetUp();
        withKeys(true, true);
        setMode(QStringLiteral("soniox"));
        soniox.finalText = spokenWords;
        ASSERT_TRUE(input.trigger.updateSettings(TriggerKey::rightShift, TriggerKey::control, 0.5));
        input.trigger.startMonitoring();
        ASSERT_TRUE(input.trigger.isMonitoringAvailable());
        QObject::connect(&input.trigger, &HotKeyManager::isHandsFreeModeChanged, &input.trigger, [this] {
            if (input.trigger.isHandsFreeMode())
                ++handsFreeStarts;
        });
    }
    void TearDown() override
    {
        input.trigger.stopMonitoring();
        keyUp(QStringLiteral("Shift_R"));
        keyUp(QStringLiteral("Super_R"));
        EXPECT_TRUE(waitUntil([&] {
            advance(0.05);
            settle();
            return !input.inserter.isRestorePending();
        }));
        DictationTest::TearDown();
    }

    // Waits in real time, the virtual clock standing, until `condition`.
    bool arrives(const std::function<bool()>& condition)
    {
        const bool arrived = waitUntil([&] {
            settle();
            return condition();
        });
        settle();
        return arrived;
    }
    // Lets real time and virtual time run together until `condition`.
    bool until(const std::function<bool()>& condition)
    {
        return waitUntil([&] {
            advance(0.05);
            settle();
            return condition();
        });
    }
    // Once another client got an event, the server has sent it to every
    // client: after two round trips (each in a pass of the server's own
    // after the one that sent it) the key monitor has it waiting, and then
    // it has acted on it.
    void seenByTheMonitor()
    {
        x11::Connection* server = x11::Connection::shared();
        ASSERT_NE(server, nullptr);
        server->sync();
        server->sync();
        settle();
    }
    bool rightShiftDown() { return input.keyMonitor.currentFlags() & ModifierFlag::rightShiftKey; }

    void shiftDown()
    {
        ASSERT_TRUE(keyDown(QStringLiteral("Shift_R")));
        ASSERT_TRUE(arrives([&] { return rightShiftDown(); }));
    }
    void shiftUp()
    {
        ASSERT_TRUE(keyUp(QStringLiteral("Shift_R")));
        ASSERT_TRUE(arrives([&] { return !rightShiftDown(); }));
    }
    // A key typed into `editor`; `typed` tells when it has arrived there.
    void type(TargetProcess& editor, const QString& key, const std::function<bool()>& typed)
    {
        ASSERT_TRUE(tapKey(key));
        ASSERT_TRUE(waitUntil([&] { return typed(); })) << key.toStdString() << ": " << editor.text().toStdString();
        seenByTheMonitor();
    }
    void click()
    {
        const int before = clicks;
        ASSERT_TRUE(xdotool({ QStringLiteral("click"), QStringLiteral("1") }));
        ASSERT_TRUE(arrives([&] { return clicks > before; }));
        seenByTheMonitor();
    }
    // A click into `window`'s text (its top left corner).
    void clickInto(TargetProcess& window)
    {
        const int before = clicks;
        ASSERT_TRUE(xdotool({ QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(window.windowId),
                              QStringLiteral("12"), QStringLiteral("12"), QStringLiteral("click"), QStringLiteral("1") }));
        ASSERT_TRUE(arrives([&] { return clicks > before; }));
        seenByTheMonitor();
    }
    // The program is idle again with nothing left to paste or put back.
    bool done()
    {
        return until([&] { return engine->state() == S::idle && !input.inserter.isRestorePending(); });
    }
    // The cards shown that keep a dictation's text out of its window.
    int keptCards() const
    {
        return int(std::count_if(panel.shown.begin(), panel.shown.end(), [](const DictationErrorInfo& card) {
            return card.message == L(LocalizedString::dictationKeptNotPasted);
        }));
    }

    // A double tap of the key alone: a hands-free recording.
    void doubleTap()
    {
        shiftDown();
        advance(0.05);
        shiftUp();
        advance(0.1);
        shiftDown();
        ASSERT_TRUE(arrives([&] { return input.trigger.tapCount() == 2; }));
        advance(0.05);
        shiftUp();
        advance(0.2);
        settle();
        ASSERT_TRUE(input.trigger.isHandsFreeMode());
        ASSERT_EQ(engine->state(), S::recording);
    }

    RealX11Input input;
    X11GlobalClickMonitor clickMonitor;
    int clicks = 0;
    std::unique_ptr<ClickWatch> clickWatch = clickMonitor.watch([this](QPoint) { ++clicks; });
    int handsFreeStarts = 0;
};

// Typing with right Shift held: capitals, two quick capitals, selections
// with Shift+Left and a Shift+click. Nothing records, no hands-free
// dictation starts, every typed key reaches the editor, and nothing is
// pasted there, however long the key is held.
TEST_F(X11TypingWithTheKey, ShiftUsedForTypingStartsNothing)
{
    ASSERT_TRUE(clickWatch) << "clicks are seen on X11";
    struct Case {
        const char* name;
        // The user's keys, each step `gap` seconds after the last.
        std::function<void(TargetProcess&)> keys;
        QString text;
        QString selected;
    };
    const auto typeKey = [this](TargetProcess& editor, const char* key, QString textAfter) {
        type(editor, QString::fromLatin1(key), [&editor, textAfter] { return editor.text() == textAfter; });
    };
    const Case cases[] = {
        { "a word in capitals, Shift held 0.8 s",
          [&](TargetProcess& editor) {
              shiftDown();
              QString text;
              for (const char* key : { "n", "a", "t", "o" }) {
                  advance(0.09);
                  text += QString::fromLatin1(key).toUpper();
                  typeKey(editor, key, text);
              }
              advance(0.8 - 4 * 0.09);
              shiftUp();
          },
          QStringLiteral("NATO"), QString() },
        { "two quick capitals, 60 ms apart",
          [&](TargetProcess& editor) {
              shiftDown();
              advance(0.06);
              typeKey(editor, "o", QStringLiteral("O"));
              advance(0.06);
              shiftUp();
              advance(0.06);
              shiftDown();
              advance(0.06);
              typeKey(editor, "k", QStringLiteral("OK"));
              advance(0.06);
              shiftUp();
          },
          QStringLiteral("OK"), QString() },
        { "two selections with Shift+Left, the first held 0.8 s",
          [&](TargetProcess& editor) {
              editor.setText(QStringLiteral("Ahoj světe"));
              shiftDown();
              for (int i = 1; i <= 5; ++i) {
                  advance(0.09);
                  type(editor, QStringLiteral("Left"), [&editor, i] { return editor.selected().size() == i; });
              }
              advance(0.8 - 5 * 0.09);
              shiftUp();
              advance(0.09);
              shiftDown();
              advance(0.09);
              type(editor, QStringLiteral("Left"), [&editor] { return editor.selected().size() == 6; });
              advance(0.09);
              shiftUp();
          },
          QStringLiteral("Ahoj světe"), QStringLiteral(" světe") },
        { "a Shift+click, Shift held 0.8 s",
          [&](TargetProcess& editor) {
              editor.setText(QStringLiteral("Ahoj"));
              shiftDown();
              advance(0.09);
              click();
              advance(0.8 - 0.09);
              shiftUp();
          },
          QStringLiteral("Ahoj"), QString() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        posted.clear();
        handsFreeStarts = 0;
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        editor.setClipboard(QStringLiteral("stará schránka"));

        ASSERT_NO_FATAL_FAILURE(c.keys(editor));
        // Longer than any hold delay, double-tap wait and recording tail.
        advance(2.0);
        settle();

        EXPECT_FALSE(posted.contains(QStringLiteral("recording"))) << "a recording started: " << posted.join(u',').toStdString();
        EXPECT_EQ(handsFreeStarts, 0) << "a hands-free dictation started";
        EXPECT_FALSE(input.trigger.isHandsFreeMode());
        EXPECT_EQ(engine->state(), S::idle);
        EXPECT_TRUE(store.history().isEmpty()) << "something was dictated";
        // (A paste would have come by the time the program is idle again.)
        EXPECT_TRUE(until([&] { return engine->state() == S::idle && !input.inserter.isRestorePending(); }));
        EXPECT_EQ(editor.text(), c.text) << "what was typed is not all there, or something was pasted";
        if (!c.selected.isEmpty()) {
            EXPECT_EQ(editor.selected(), c.selected);
        }
        EXPECT_EQ(editor.clipboard().text, QStringLiteral("stará schránka"));
        store.clearHistory();
    }
}

// The key held alone past the hold delay still dictates, also while the
// program sends keys of its own (a copy, a paste of an earlier dictation);
// typing during the hold afterwards keeps that dictation's text in the
// history, and nothing is pasted.
TEST_F(X11TypingWithTheKey, AHoldAloneDictatesTypingDuringItKeepsTheTextOutOfTheEditor)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));

    // Alone: dictated into the editor.
    shiftDown();
    advance(0.6);
    settle();
    ASSERT_EQ(engine->state(), S::recording);
    ASSERT_TRUE(input.keys.tap(SyntheticKey::c, KeyModifier::control));
    seenByTheMonitor();
    advance(0.2);
    settle();
    ASSERT_EQ(engine->state(), S::recording) << "the program's own keys were taken for typing";
    shiftUp();
    ASSERT_TRUE(until([&] { return store.history().size() == 1 && engine->state() == S::idle && !input.inserter.isRestorePending(); }))
        << logs.messages().join(u'\n').toStdString();
    EXPECT_EQ(editor.text().trimmed(), spokenWords);

    // With a capital typed after the recording started: kept, not pasted.
    editor.setText(QString());
    advance(1.0);
    shiftDown();
    advance(0.6);
    settle();
    ASSERT_EQ(engine->state(), S::recording);
    type(editor, QStringLiteral("a"), [&] { return editor.text() == QStringLiteral("A"); });
    advance(0.3);
    shiftUp();
    advance(2.0);
    ASSERT_TRUE(done());
    EXPECT_EQ(store.history().size(), 2) << "the speech is lost";
    EXPECT_EQ(editor.text(), QStringLiteral("A")) << "something was pasted";
    EXPECT_EQ(keptCards(), 1);
}

// A hands-free dictation runs on while the user types a capital (that press
// of the key is no stop) and ends with a tap of the key alone.
TEST_F(X11TypingWithTheKey, ACapitalTypedDuringAHandsFreeDictationDoesNotEndIt)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));
    ASSERT_NO_FATAL_FAILURE(doubleTap());

    advance(1.0);
    shiftDown();
    advance(0.09);
    type(editor, QStringLiteral("a"), [&] { return editor.text() == QStringLiteral("A"); });
    advance(0.09);
    shiftUp();
    advance(1.0);
    settle();
    EXPECT_TRUE(input.trigger.isHandsFreeMode()) << "the capital ended the dictation";
    EXPECT_EQ(engine->state(), S::recording);
    EXPECT_EQ(editor.text(), QStringLiteral("A"));

    shiftDown();
    advance(0.05);
    shiftUp();
    ASSERT_TRUE(until([&] { return store.history().size() == 1 && engine->state() == S::idle && !input.inserter.isRestorePending(); }))
        << logs.messages().join(u'\n').toStdString();
    EXPECT_TRUE(editor.text().startsWith(QStringLiteral("A"))) << editor.text().toStdString();
    EXPECT_TRUE(editor.text().contains(spokenWords)) << editor.text().toStdString();
}

// The user holds the key alone past the hold delay and speaks, then clicks
// or presses a key while still holding it. The speech is never lost: with
// right Super a click into the field they dictate into changes nothing, and
// the text goes in at the release; a Shift+click (it selects), Shift+arrows,
// a volume key or a key from a second keyboard keep the text out of the
// window, in the history, and the card says so and offers it to insert or copy.
TEST_F(X11TypingWithTheKey, WhatWasSpokenBeforeAKeyOrAClickDuringTheHoldIsNeverLost)
{
    ASSERT_TRUE(clickWatch) << "clicks are seen on X11";
    SecondKeyboard second;
    ASSERT_TRUE(second.ready()) << "a second keyboard can be made on this X server";
    struct Case {
        const char* name;
        TriggerKey key;
        QString startText;
        std::function<void(TargetProcess&)> act;
        bool pasted;
        QString selected;
        // The card's button then pressed: 0 inserts, 1 copies, none: no button.
        std::optional<int> button;
    };
    const Case cases[] = {
        { "a click into the editor, right Super held", TriggerKey::rightCommand, QString(),
          [&](TargetProcess& editor) { clickInto(editor); }, true, QString(), std::nullopt },
        { "a Shift+click into the editor", TriggerKey::rightShift, QStringLiteral("Ahoj"),
          [&](TargetProcess& editor) { clickInto(editor); }, false, QString(), std::nullopt },
        { "a selection with Shift+Left", TriggerKey::rightShift, QStringLiteral("Ahoj světe"),
          [&](TargetProcess& editor) {
              for (int i = 1; i <= 2; ++i) {
                  type(editor, QStringLiteral("Left"), [&editor, i] { return editor.selected().size() == i; });
                  advance(0.09);
              }
          },
          false, QStringLiteral("te"), std::nullopt },
        { "a volume key, right Super held", TriggerKey::rightCommand, QString(),
          [&](TargetProcess&) {
              ASSERT_TRUE(tapKey(QStringLiteral("XF86AudioRaiseVolume")));
              seenByTheMonitor();
          },
          false, QString(), 0 },
        { "a key on a second keyboard, right Super held", TriggerKey::rightCommand, QString(),
          [&](TargetProcess&) {
              ASSERT_TRUE(second.keyDown(0x78)); // x
              ASSERT_TRUE(second.keyUp(0x78));
              seenByTheMonitor();
          },
          false, QString(), 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        store.clearHistory();
        panel.shown.clear();
        ASSERT_TRUE(input.trigger.updateSettings(c.key, TriggerKey::control, 0.5));
        const QString held = c.key == TriggerKey::rightShift ? QStringLiteral("Shift_R") : QStringLiteral("Super_R");
        TargetProcess editor(QStringLiteral("Editor"));
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
        editor.setText(c.startText);
        editor.setClipboard(QStringLiteral("stará schránka"));

        ASSERT_TRUE(keyDown(held));
        ASSERT_TRUE(arrives([&] { return input.trigger.isWaitingForDelay(); }));
        advance(0.6);
        settle();
        ASSERT_EQ(engine->state(), S::recording);
        advance(1.2); // the user speaks
        ASSERT_NO_FATAL_FAILURE(c.act(editor));
        advance(0.3);
        ASSERT_TRUE(keyUp(held));
        ASSERT_TRUE(arrives([&] { return !input.trigger.isKeyDown(); }));
        advance(0.6);
        ASSERT_TRUE(done());

        if (store.history().size() != 1) {
            ADD_FAILURE() << "the speech is lost\n" << logs.messages().join(u'\n').toStdString();
            advance(1.0);
            continue;
        }
        EXPECT_EQ(store.history().first().originalText, spokenWords);
        if (c.pasted) {
            EXPECT_EQ(editor.text().trimmed(), spokenWords) << "the text went in at the release";
            EXPECT_EQ(keptCards(), 0);
        } else {
            EXPECT_FALSE(editor.text().contains(spokenWords))
                << "pasted into a window the typing changed: " << editor.text().toStdString();
            if (!c.startText.isEmpty())
                EXPECT_EQ(editor.text(), c.startText);
            if (!c.selected.isEmpty())
                EXPECT_EQ(editor.selected(), c.selected) << "the paste replaced the user's selection";
            ASSERT_EQ(keptCards(), 1) << "the user is not told where the text is";
            ASSERT_EQ(panel.shown.back().recoveryActions.size(), 2);
            EXPECT_EQ(panel.shown.back().recoveryActions[0].title, L(LocalizedString::insertItem));
            EXPECT_EQ(panel.shown.back().recoveryActions[1].title, L(LocalizedString::copyItem));
        }
        EXPECT_EQ(editor.clipboard().text, QStringLiteral("stará schránka"));
        if (c.button) {
            // The card's button, pressed with the editor in front.
            panel.shown.back().recoveryActions[*c.button].action();
            if (*c.button == 0) {
                EXPECT_TRUE(until([&] { return editor.text().trimmed() == spokenWords; })) << editor.text().toStdString();
                EXPECT_TRUE(until([&] { return editor.clipboard().text == QStringLiteral("stará schránka"); }))
                    << "the clipboard is not back";
            } else {
                EXPECT_TRUE(until([&] { return editor.clipboard().text == spokenWords; }));
                EXPECT_FALSE(editor.text().contains(spokenWords));
            }
        }
        EXPECT_EQ(store.history().size(), 1);
        advance(1.0);
    }
}

// A hands-free dictation ends with a tap of the key even when the next key
// goes down 50 ms into the tap, before the key is let go (a letter typed
// straight on): the dictation stops and its text goes in once.
TEST_F(X11TypingWithTheKey, ATapWithTheNextKeyRolledIntoItStopsAHandsFreeDictation)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));
    ASSERT_NO_FATAL_FAILURE(doubleTap());
    advance(2.0);

    shiftDown();
    advance(0.05);
    ASSERT_TRUE(keyDown(QStringLiteral("a")));
    ASSERT_TRUE(waitUntil([&] { return editor.text() == QStringLiteral("A"); })) << editor.text().toStdString();
    seenByTheMonitor();
    advance(0.03);
    shiftUp();
    advance(0.07);
    ASSERT_TRUE(keyUp(QStringLiteral("a")));
    seenByTheMonitor();
    advance(1.0);
    settle();
    ASSERT_FALSE(input.trigger.isHandsFreeMode())
        << "the tap did not stop the dictation: the room's speech goes on being recorded";
    EXPECT_NE(engine->state(), S::recording);

    ASSERT_TRUE(done());
    ASSERT_EQ(store.history().size(), 1) << logs.messages().join(u'\n').toStdString();
    EXPECT_EQ(editor.text().count(spokenWords), 1) << editor.text().toStdString();
    EXPECT_TRUE(editor.text().startsWith(QStringLiteral("A"))) << editor.text().toStdString();
    EXPECT_EQ(handsFreeStarts, 1);
}

// A touch of the key (pressed and let go 20 ms later, inside the debounce)
// starts nothing: no recording with the key up that the next press would
// paste into the user's typing.
TEST_F(X11TypingWithTheKey, ATouchOfTheKeyStartsNothing)
{
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));

    shiftDown();
    advance(0.02);
    shiftUp();
    advance(2.0);
    settle();
    EXPECT_FALSE(posted.contains(QStringLiteral("recording"))) << "the microphone opened: " << posted.join(u',').toStdString();
    EXPECT_EQ(engine->state(), S::idle);
    EXPECT_FALSE(input.trigger.isKeyDown());

    // The next capital is typing, and nothing goes into the editor.
    shiftDown();
    advance(0.09);
    type(editor, QStringLiteral("a"), [&] { return editor.text() == QStringLiteral("A"); });
    advance(0.09);
    shiftUp();
    advance(2.0);
    ASSERT_TRUE(done());
    EXPECT_TRUE(store.history().isEmpty());
    EXPECT_EQ(editor.text(), QStringLiteral("A"));
}

// The key pressed and let go on a second keyboard (or by a program typing
// through XTest on a device of its own) while the user holds it on the
// first does not end the dictation: it goes on until the user lets go.
TEST_F(X11TypingWithTheKey, TheKeyLetGoOnASecondKeyboardDoesNotEndTheDictation)
{
    SecondKeyboard second;
    ASSERT_TRUE(second.ready()) << "a second keyboard can be made on this X server";
    TargetProcess editor(QStringLiteral("Editor"));
    ASSERT_TRUE(editor.windowId);
    ASSERT_TRUE(activate(editor));

    shiftDown();
    advance(0.6);
    settle();
    ASSERT_EQ(engine->state(), S::recording);
    advance(0.5);
    ASSERT_TRUE(second.keyDown(0xffe2)); // Shift_R
    seenByTheMonitor();
    advance(0.1);
    ASSERT_TRUE(second.keyUp(0xffe2));
    seenByTheMonitor();
    advance(1.0);
    settle();
    EXPECT_EQ(engine->state(), S::recording) << "the dictation ended while the user still holds the key";
    EXPECT_TRUE(rightShiftDown());

    shiftUp();
    advance(0.6);
    ASSERT_TRUE(done());
    ASSERT_EQ(store.history().size(), 1);
    EXPECT_EQ(editor.text().trimmed(), spokenWords);
}

} // namespace
