// The spare keycodes typing gives the characters a keyboard layout lacks, on
// a real X server (with-xvfb.sh): they go back once the window has read
// them, or at quit, and a run that ended
// before it could give them back leaves them to the next one, which takes
// them back at its start, but never a key another program mapped since.

#include "platform/DesktopBackends.h"
#include "platform/KeyInjector.h"
#include "platform/X11Connection.h"
#include "platform/X11KeyInjector.h"
#include "support/Coroutines.h"
#include "support/Wait.h"
#include "support/X11TargetWindow.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

using namespace parlen;
using namespace parlen::test;

namespace {

// Characters no layout of the test server has; the keysyms X11 gives them.
const QString offLayout = QString::fromUtf8("漢字");
constexpr xcb_keysym_t hanKeysym = 0x01000000 | 0x6F22;
constexpr xcb_keysym_t ziKeysym = 0x01000000 | 0x5B57;
constexpr xcb_keysym_t euroKeysym = 0x20ac; // what another program maps

TypedText typeInto(KeyInjector& keys, TargetProcess& editor, const QString& text)
{
    auto typing = test::launch(keys.typeText(text));
    EXPECT_TRUE(test::waitUntil([&] { return typing->has_value(); }));
    EXPECT_TRUE(test::waitUntil([&] { return editor.text().endsWith(text); }));
    return typing->value_or(TypedText {});
}

// The keycode whose first symbol is `keysym`; 0 when none has it.
int keycodeHolding(xcb_keysym_t keysym)
{
    x11::Connection* connection = x11::Connection::shared();
    xcb_connection_t* c = connection->raw();
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, setup->min_keycode, uint8_t(setup->max_keycode - setup->min_keycode + 1)), nullptr);
    if (!mapping)
        return 0;
    const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    int found = 0;
    for (int code = setup->min_keycode; code <= setup->max_keycode && !found; ++code) {
        if (keysyms[(code - setup->min_keycode) * mapping->keysyms_per_keycode] == keysym)
            found = code;
    }
    free(mapping);
    return found;
}

void mapKey(int code, xcb_keysym_t keysym)
{
    x11::Connection* connection = x11::Connection::shared();
    const xcb_keysym_t row[2] = { keysym, keysym };
    xcb_change_keyboard_mapping(connection->raw(), 1, xcb_keycode_t(code), 2, row);
    connection->sync();
}

// The keys the root window's property lists as borrowed by this program.
std::map<int, xcb_keysym_t> markedKeys()
{
    x11::Connection* connection = x11::Connection::shared();
    int format = 0;
    const std::optional<QByteArray> value = connection->property(connection->root(),
                                                                 connection->atom(X11KeyInjector::borrowedKeysProperty), &format);
    std::map<int, xcb_keysym_t> keys;
    if (!value || format != 32)
        return keys;
    std::vector<uint32_t> values(size_t(value->size()) / sizeof(uint32_t));
    memcpy(values.data(), value->constData(), values.size() * sizeof(uint32_t));
    for (size_t i = 0; i + 1 < values.size(); i += 2)
        keys[int(values[i])] = values[i + 1];
    return keys;
}

class ScratchKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run through with-xvfb.sh";
        ASSERT_NE(x11::Connection::shared(), nullptr);
        // Keys an earlier test's typing still holds go back first: only
        // this test's keys are then borrowed.
        KeyInjector::shared().giveBackBorrowedKeys();
        ASSERT_TRUE(editor.windowId);
        ASSERT_TRUE(activate(editor));
    }
    ~ScratchKeys() override
    {
        // The server outlives the test: a key mapped here as another
        // program's is emptied again.
        if (x11::Connection::shared() && remapped)
            mapKey(remapped, XCB_NO_SYMBOL);
    }

    TargetProcess editor { QStringLiteral("Editor") };
    int remapped = 0;
};

// Quitting right after typing (before the keys' own lifetime is up) gives
// them back, but not one another program mapped anew meanwhile.
TEST_F(ScratchKeys, GoBackAtQuit)
{
    const TypedText typed = typeInto(KeyInjector::shared(), editor, offLayout);
    EXPECT_EQ(typed.typed, 2);
    const int han = keycodeHolding(hanKeysym);
    const int zi = keycodeHolding(ziKeysym);
    ASSERT_TRUE(han && zi);
    EXPECT_EQ(markedKeys(), (std::map<int, xcb_keysym_t> { { han, hanKeysym }, { zi, ziKeysym } }));
    remapped = zi;
    mapKey(zi, euroKeysym);

    releaseDesktopBackends();
    EXPECT_EQ(keycodeHolding(hanKeysym), 0) << "given back";
    EXPECT_EQ(keycodeHolding(euroKeysym), zi) << "another program's mapping stays";
    EXPECT_TRUE(markedKeys().empty());
}

// Keys typed into a window that answers pings go back by themselves once it
// has answered a ping sent after them (it has read them).
TEST_F(ScratchKeys, GoBackOnceTheWindowHasReadThem)
{
    EXPECT_EQ(typeInto(KeyInjector::shared(), editor, offLayout).typed, 2);
    EXPECT_TRUE(test::waitUntil(
        [] { return keycodeHolding(hanKeysym) == 0 && keycodeHolding(ziKeysym) == 0 && markedKeys().empty(); }));
}

// A run that ended before giving its keys back (its lifetime not up, no
// orderly quit) leaves them marked; the next run's injector takes them back
// as it starts, except a key another program mapped since.
TEST_F(ScratchKeys, AnEarlierRunsLeftoversAreTakenBackAtStart)
{
    auto earlier = std::make_unique<X11KeyInjector>();
    EXPECT_EQ(typeInto(*earlier, editor, offLayout).typed, 2);
    earlier.reset();
    const int han = keycodeHolding(hanKeysym);
    const int zi = keycodeHolding(ziKeysym);
    ASSERT_TRUE(han && zi) << "left mapped";
    EXPECT_EQ(markedKeys(), (std::map<int, xcb_keysym_t> { { han, hanKeysym }, { zi, ziKeysym } }));
    remapped = han;
    mapKey(han, euroKeysym);

    X11KeyInjector later;
    EXPECT_EQ(keycodeHolding(ziKeysym), 0) << "taken back";
    EXPECT_EQ(keycodeHolding(euroKeysym), han) << "another program's mapping stays";
    EXPECT_TRUE(markedKeys().empty());

    // The keys taken back serve this run's typing again.
    EXPECT_EQ(typeInto(later, editor, QString::fromUtf8("字")).typed, 1);
    later.giveBackBorrowedKeys();
    EXPECT_EQ(keycodeHolding(ziKeysym), 0);
}

} // namespace
