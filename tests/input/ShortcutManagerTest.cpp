// The custom-shortcut store: defaults, the stored JSON read member by
// member and written whole, matching on the four shortcut modifiers,
// conflicts in declaration order, the announcements and the key names.

#include "InputTestSupport.h"

#include <QJsonDocument>
#include <QSet>

using namespace parlen;
using namespace parlen::test;

namespace {

constexpr quint64 shiftAltSuper = ModifierFlag::shift | ModifierFlag::option | ModifierFlag::command;

class Shortcuts : public ::testing::Test {
protected:
    // A fresh store reading what the test stored.
    std::unique_ptr<ShortcutManager> load()
    {
        auto manager = std::make_unique<ShortcutManager>();
        return manager;
    }
    void storeJson(const QByteArray& json) { defaults.setValue(ShortcutManager::userDefaultsKey, QString::fromUtf8(json)); }
    QJsonObject stored() const
    {
        const std::optional<QVariant> value = defaults.value(ShortcutManager::userDefaultsKey);
        return value ? QJsonDocument::fromJson(value->toString().toUtf8()).object() : QJsonObject();
    }

    MemoryDefaults defaults;
    ScopedInstall<SettingsStore> installDefaults { defaults };
    NotificationHub hub;
    ScopedInstall<NotificationHub> installHub { hub };
    LogCapture logs;
};

TEST_F(Shortcuts, DefaultsWithNothingStoredAndNothingWritten)
{
    const auto manager = load();
    const QList<quint16> keys { 31, 37, 4, 8, 18, 19, 20, 21, 23, 22, 26, 28, 25 };
    ASSERT_EQ(manager->shortcuts().size(), 13u);
    for (int i = 0; i < allShortcutActions().size(); ++i) {
        const CustomShortcut shortcut = manager->shortcut(allShortcutActions().at(i));
        EXPECT_EQ(shortcut, (CustomShortcut { keys.at(i), shiftAltSuper, true })) << i;
    }
    EXPECT_EQ(manager->registeredShortcuts().size(), 13);
    EXPECT_FALSE(defaults.contains(ShortcutManager::userDefaultsKey));
}

TEST_F(Shortcuts, StoredBindingsRoundTripAndMissingActionsGetTheirDefaults)
{
    storeJson(R"({"showHistory":{"keyCode":8,"modifiers":1048576,"isEnabled":false},"notAnAction":{"keyCode":1,"modifiers":0,"isEnabled":true}})");
    auto manager = load();
    EXPECT_EQ(manager->shortcut(ShortcutAction::showHistory), (CustomShortcut { 8, ModifierFlag::command, false }));
    EXPECT_EQ(manager->shortcut(ShortcutAction::toggleOffline), (CustomShortcut { 31, shiftAltSuper, true }));
    EXPECT_EQ(manager->shortcuts().size(), 13u);

    manager->setShortcut(ShortcutAction::cycleModel, 46, ModifierFlag::control | ModifierFlag::shift);
    const QJsonObject json = stored();
    EXPECT_EQ(json.size(), 13) << "every action is written";
    EXPECT_FALSE(json.contains(QStringLiteral("notAnAction")));
    EXPECT_EQ(json.value(QStringLiteral("cycleModel")).toObject(),
              (QJsonObject { { QStringLiteral("keyCode"), 46 }, { QStringLiteral("modifiers"), 0x60000 }, { QStringLiteral("isEnabled"), true } }));

    const auto reloaded = load();
    EXPECT_EQ(reloaded->shortcuts(), manager->shortcuts());
}

TEST_F(Shortcuts, AnUnreadableBindingFallsBackAloneAndTheOthersStay)
{
    storeJson(R"({"toggleOffline":{"keyCode":70000,"modifiers":0,"isEnabled":true},)"
              R"("cycleModel":{"keyCode":37,"modifiers":0},)"
              R"("showHistory":{"keyCode":9,"modifiers":262144,"isEnabled":true}})");
    const auto manager = load();
    EXPECT_EQ(manager->shortcut(ShortcutAction::toggleOffline), ShortcutManager::defaultShortcuts().at(ShortcutAction::toggleOffline));
    EXPECT_EQ(manager->shortcut(ShortcutAction::cycleModel), ShortcutManager::defaultShortcuts().at(ShortcutAction::cycleModel));
    EXPECT_EQ(manager->shortcut(ShortcutAction::showHistory), (CustomShortcut { 9, ModifierFlag::control, true }));
    EXPECT_TRUE(logs.contains(QStringLiteral("[ShortcutManager] Failed to decode shortcut \"toggleOffline\"")));
    EXPECT_TRUE(logs.contains(QStringLiteral("[ShortcutManager] Failed to decode shortcut \"cycleModel\"")));
}

TEST_F(Shortcuts, StoredValueThatIsNoObjectGivesDefaultsAndIsKept)
{
    for (const QByteArray& json : { QByteArray("not json"), QByteArray("[1,2]") }) {
        storeJson(json);
        logs.clear();
        const auto manager = load();
        EXPECT_EQ(manager->shortcuts(), ShortcutManager::defaultShortcuts());
        EXPECT_TRUE(logs.contains(QStringLiteral("[ShortcutManager] Failed to decode shortcuts: "))) << json.constData();
        EXPECT_TRUE(logs.contains(QStringLiteral(", using defaults")));
        EXPECT_EQ(defaults.value(ShortcutManager::userDefaultsKey)->toString(), QString::fromUtf8(json)) << "kept until the next change";
    }
}

TEST_F(Shortcuts, MatchingLooksAtTheFourShortcutModifiersOnly)
{
    const auto manager = load();
    struct Case {
        quint64 flags;
        std::optional<ShortcutAction> expected;
    };
    const Case cases[] = {
        { shiftAltSuper, ShortcutAction::toggleOffline },
        { shiftAltSuper | ModifierFlag::capsLock | ModifierFlag::function | ModifierFlag::rightShiftKey, ShortcutAction::toggleOffline },
        { ModifierFlag::option | ModifierFlag::command, std::nullopt },
        { shiftAltSuper | ModifierFlag::control, std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(manager->action(31, c.flags), c.expected) << std::hex << c.flags;
        EXPECT_EQ(manager->lookupRegisteredShortcut(31, c.flags), c.expected.has_value()) << std::hex << c.flags;
    }
}

TEST_F(Shortcuts, SharedBindingGoesToTheEarlierAction)
{
    storeJson(R"({"selectPreset3":{"keyCode":5,"modifiers":262144,"isEnabled":true},)"
              R"("cycleModel":{"keyCode":5,"modifiers":262144,"isEnabled":true}})");
    const auto manager = load();
    EXPECT_EQ(manager->action(5, ModifierFlag::control), ShortcutAction::cycleModel);
}

TEST_F(Shortcuts, ConflictsAreOtherEnabledBindingsMatchingTheSameKeys)
{
    auto manager = load();
    const quint16 l = 37;
    EXPECT_EQ(manager->conflictingAction(l, shiftAltSuper, ShortcutAction::toggleOffline), ShortcutAction::cycleModel);
    EXPECT_EQ(manager->conflictingAction(l, shiftAltSuper, ShortcutAction::cycleModel), std::nullopt);
    // Caps Lock in the stored bits does not hide a clash: both take the same presses.
    EXPECT_EQ(manager->conflictingAction(l, shiftAltSuper | ModifierFlag::capsLock, ShortcutAction::toggleOffline),
              ShortcutAction::cycleModel);
    manager->toggleShortcut(ShortcutAction::cycleModel);
    EXPECT_EQ(manager->conflictingAction(l, shiftAltSuper, ShortcutAction::toggleOffline), std::nullopt) << "disabled";

    // Several conflicts: the first in declaration order is named.
    manager->setShortcut(ShortcutAction::selectPreset9, 0, ModifierFlag::control);
    manager->setShortcut(ShortcutAction::selectPreset2, 0, ModifierFlag::control);
    EXPECT_EQ(manager->conflictingAction(0, ModifierFlag::control, ShortcutAction::showHistory), ShortcutAction::selectPreset2);
}

TEST_F(Shortcuts, EveryChangeIsSavedRegisteredAndAnnounced)
{
    auto manager = load();
    QList<int> registeredWhenAnnounced;
    QObject::connect(&hub, &NotificationHub::shortcutsDidChange,
                     [&] { registeredWhenAnnounced << int(manager->registeredShortcuts().size()); });

    manager->toggleShortcut(ShortcutAction::showHistory);
    EXPECT_FALSE(manager->lookupRegisteredShortcut(8, shiftAltSuper));
    EXPECT_EQ(manager->action(8, shiftAltSuper), std::nullopt);
    EXPECT_FALSE(stored().value(QStringLiteral("showHistory")).toObject().value(QStringLiteral("isEnabled")).toBool());
    manager->toggleShortcut(ShortcutAction::showHistory);
    EXPECT_TRUE(manager->lookupRegisteredShortcut(8, shiftAltSuper));

    manager->toggleShortcut(ShortcutAction::toggleOffline);
    manager->setShortcut(ShortcutAction::toggleOffline, 40, ModifierFlag::control);
    EXPECT_TRUE(manager->shortcut(ShortcutAction::toggleOffline).isEnabled) << "a new binding enables the action";
    manager->resetShortcut(ShortcutAction::toggleOffline);
    EXPECT_EQ(manager->shortcut(ShortcutAction::toggleOffline), ShortcutManager::defaultShortcuts().at(ShortcutAction::toggleOffline));
    manager->setShortcut(ShortcutAction::selectPreset1, 40, ModifierFlag::control);
    manager->resetAll();
    EXPECT_EQ(manager->shortcuts(), ShortcutManager::defaultShortcuts());

    EXPECT_EQ(registeredWhenAnnounced, (QList<int> { 12, 13, 12, 13, 13, 13, 13 })) << "the list is rebuilt before the announcement";
}

TEST_F(Shortcuts, PresetIndexesAndCaptions)
{
    EXPECT_EQ(shortcutActionPresetIndex(ShortcutAction::selectPreset1), 0);
    EXPECT_EQ(shortcutActionPresetIndex(ShortcutAction::selectPreset9), 8);
    EXPECT_EQ(shortcutActionPresetIndex(ShortcutAction::showHistory), std::nullopt);
    EXPECT_EQ(shortcutActionFromRawValue(QStringLiteral("selectPreset4")), ShortcutAction::selectPreset4);
    EXPECT_EQ(shortcutActionFromRawValue(QStringLiteral("SelectPreset4")), std::nullopt);
    EXPECT_TRUE(shortcutActionDisplayName(ShortcutAction::selectPreset7).endsWith(QStringLiteral(" 7")));
    EXPECT_EQ(shortcutActionDisplayName(ShortcutAction::toggleOffline), L(LocalizedString::togglesOffline));
}

TEST_F(Shortcuts, KeyNamesAndKeyCaps)
{
    using Parts = QList<std::pair<QString, bool>>;
    const quint64 all = shiftAltSuper | ModifierFlag::control;
    EXPECT_EQ(CustomShortcut::displayParts(31, all),
              (Parts { { QStringLiteral("Ctrl"), true }, { QStringLiteral("Alt"), true }, { QStringLiteral("Super"), true },
                       { QStringLiteral("Shift"), true }, { QStringLiteral("O"), true } }));
    EXPECT_EQ(CustomShortcut::displayParts(10, ModifierFlag::command), (Parts { { QStringLiteral("Super"), true } }));
    EXPECT_EQ(CustomShortcut::keyName(36), std::nullopt);
    EXPECT_EQ(CustomShortcut::keyName(31), QStringLiteral("o"));
    EXPECT_EQ(CustomShortcut::keyName(23), QStringLiteral("5"));
    EXPECT_EQ(CustomShortcut::keyDisplayName(49), QStringLiteral("Space"));
    EXPECT_EQ(CustomShortcut::keyDisplayName(53), QStringLiteral("⎋"));
    EXPECT_EQ(CustomShortcut::keyDisplayName(113), QStringLiteral("F15"));
    EXPECT_EQ(CustomShortcut::keyDisplayName(10), std::nullopt);

    // The tables: 71 named keys, 46 with a menu character, each key once.
    int count = 0;
    const KeyInfo* keys = allKeys(&count);
    EXPECT_EQ(count, 71);
    int equivalents = 0;
    QSet<quint16> codes;
    QSet<quint32> keysyms;
    QSet<quint8> places;
    for (int i = 0; i < count; ++i) {
        equivalents += keys[i].equivalent ? 1 : 0;
        codes.insert(keys[i].virtualKey);
        keysyms.insert(keys[i].keysym);
        places.insert(keys[i].pcKeycode);
    }
    EXPECT_EQ(equivalents, 46);
    EXPECT_EQ(codes.size(), count);
    EXPECT_EQ(keysyms.size(), count);
    EXPECT_EQ(places.size(), count);
}

} // namespace
