// The lines the settings window gives for the desktops whose compositor the
// tests cannot start (Wayfire needs a GPU, labwc is not in Debian 12), played
// against the rules each compositor documents for its key bindings: a key
// pressed alone runs the line's command, a shortcut with the key runs none.

#include "ui/settings/DesktopShortcutsSection.h"

#include <QMap>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <vector>

using namespace parlen;

namespace {

// One key going down or up, `atMs` after the person started.
struct LineKeyEvent {
    QString keysym;
    bool down = true;
    int atMs = 0;
};
using LineKeys = std::vector<LineKeyEvent>;

// `key` pressed alone and let go after `holdMs`.
LineKeys keyPressedAlone(const QString& key, int holdMs = 80)
{
    return { { key, true, 0 }, { key, false, holdMs } };
}

// A shortcut: `held` pressed in order, `key` typed, `held` let go in reverse.
LineKeys shortcutWith(const QStringList& held, const QString& key)
{
    LineKeys keys;
    int at = 0;
    for (const QString& modifier : held)
        keys.push_back({ modifier, true, at += 30 });
    keys.push_back({ key, true, at += 30 });
    keys.push_back({ key, false, at += 30 });
    for (auto modifier = held.crbegin(); modifier != held.crend(); ++modifier)
        keys.push_back({ *modifier, false, at += 30 });
    return keys;
}

enum LineModifier : unsigned { lineShift = 1, lineCtrl = 2, lineAlt = 4, lineSuper = 8 };

unsigned modifierOfKeysym(const QString& keysym)
{
    static const QMap<QString, unsigned> modifiers {
        { QStringLiteral("Shift_L"), lineShift },  { QStringLiteral("Shift_R"), lineShift },
        { QStringLiteral("Control_L"), lineCtrl }, { QStringLiteral("Control_R"), lineCtrl },
        { QStringLiteral("Alt_L"), lineAlt },      { QStringLiteral("Alt_R"), lineAlt },
        { QStringLiteral("Super_L"), lineSuper },  { QStringLiteral("Super_R"), lineSuper },
    };
    return modifiers.value(keysym, 0);
}

unsigned modifiersOf(const std::multiset<QString>& keys)
{
    unsigned modifiers = 0;
    for (const QString& key : keys)
        modifiers |= modifierOfKeysym(key);
    return modifiers;
}

// The command to run, without the program's name.
QString commandWords(QString command)
{
    return command.remove(QStringLiteral("parlen-trigger ")).trimmed();
}

// ---- Wayfire 0.7 (wayfire.ini, its command plugin) ----
// A binding is modifiers ("<super>", "<ctrl>", "<alt>", "<shift>") and a key
// by its kernel input code ("<super> KEY_E"), or modifiers alone ("<super>").
// One with a key runs when the key is pressed while exactly its modifiers are
// held. One of modifiers alone runs when a modifier is let go that was
// pressed while nothing but modifiers was held, with no other key pressed
// since, within input/modifier_binding_timeout (400 ms by default) of its
// press; its modifiers are those held then, the one let go among them. Either
// key of a modifier, left or right, gives the same modifier.

struct WayfireBinding {
    unsigned modifiers = 0;
    QString key; // empty: the modifiers alone
    QString command;
};

QString inputCodeOf(const QString& keysym)
{
    static const QMap<QString, QString> codes {
        { QStringLiteral("Super_L"), QStringLiteral("KEY_LEFTMETA") },
        { QStringLiteral("Super_R"), QStringLiteral("KEY_RIGHTMETA") },
        { QStringLiteral("Control_L"), QStringLiteral("KEY_LEFTCTRL") },
        { QStringLiteral("Control_R"), QStringLiteral("KEY_RIGHTCTRL") },
        { QStringLiteral("Alt_L"), QStringLiteral("KEY_LEFTALT") },
        { QStringLiteral("Alt_R"), QStringLiteral("KEY_RIGHTALT") },
        { QStringLiteral("Shift_L"), QStringLiteral("KEY_LEFTSHIFT") },
        { QStringLiteral("Shift_R"), QStringLiteral("KEY_RIGHTSHIFT") },
        { QStringLiteral("Caps_Lock"), QStringLiteral("KEY_CAPSLOCK") },
        { QStringLiteral("XF86Fn"), QStringLiteral("KEY_FN") },
        { QStringLiteral("Return"), QStringLiteral("KEY_ENTER") },
    };
    return codes.value(keysym, QStringLiteral("KEY_") + keysym.toUpper());
}

// The bindings of the command plugin's section; none when a line is not one
// Wayfire reads.
std::optional<std::vector<WayfireBinding>> wayfireBindings(const QStringList& lines)
{
    if (lines.value(0) != QLatin1String("[command]"))
        return std::nullopt;
    static const QRegularExpression option(QStringLiteral("^(binding|command)_(\\w+) = (.+)$"));
    QMap<QString, WayfireBinding> byName;
    for (const QString& line : lines.mid(1)) {
        const QRegularExpressionMatch match = option.match(line);
        if (!match.hasMatch())
            return std::nullopt;
        WayfireBinding& binding = byName[match.captured(2)];
        if (match.captured(1) == QLatin1String("command")) {
            binding.command = commandWords(match.captured(3));
            continue;
        }
        const QStringList tokens = match.captured(3).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        for (qsizetype i = 0; i < tokens.size(); ++i) {
            static const QMap<QString, unsigned> names { { QStringLiteral("<shift>"), lineShift },
                                                         { QStringLiteral("<ctrl>"), lineCtrl },
                                                         { QStringLiteral("<alt>"), lineAlt },
                                                         { QStringLiteral("<super>"), lineSuper } };
            if (names.contains(tokens.at(i)))
                binding.modifiers |= names.value(tokens.at(i));
            else if (i == tokens.size() - 1 && tokens.at(i).startsWith(QLatin1String("KEY_")))
                binding.key = tokens.at(i);
            else
                return std::nullopt;
        }
    }
    std::vector<WayfireBinding> bindings;
    for (const WayfireBinding& binding : byName) {
        if (binding.command.isEmpty() || (binding.modifiers == 0 && binding.key.isEmpty()))
            return std::nullopt;
        bindings.push_back(binding);
    }
    return bindings;
}

QStringList wayfireRuns(const std::vector<WayfireBinding>& bindings, const LineKeys& keys)
{
    constexpr int modifierBindingTimeoutMs = 400;
    QStringList ran;
    std::multiset<QString> held;
    std::optional<int> modifierPressedAt; // a modifier binding may run at the next release
    for (const LineKeyEvent& event : keys) {
        const unsigned modifier = modifierOfKeysym(event.keysym);
        if (event.down) {
            for (const WayfireBinding& binding : bindings) {
                if (binding.key == inputCodeOf(event.keysym) && binding.modifiers == modifiersOf(held))
                    ran << binding.command;
            }
            const bool onlyModifiers = std::all_of(held.begin(), held.end(),
                                                   [](const QString& key) { return modifierOfKeysym(key) != 0; });
            modifierPressedAt = modifier && onlyModifiers ? std::optional<int>(event.atMs) : std::nullopt;
            held.insert(event.keysym);
            continue;
        }
        if (modifierPressedAt && event.atMs - *modifierPressedAt < modifierBindingTimeoutMs) {
            for (const WayfireBinding& binding : bindings) {
                if (binding.key.isEmpty() && binding.modifiers == (modifiersOf(held) | modifier))
                    ran << binding.command;
            }
        }
        modifierPressedAt.reset();
        if (const auto key = held.find(event.keysym); key != held.end())
            held.erase(key);
    }
    return ran;
}

// ---- labwc 0.7.3 and later (rc.xml) ----
// A keybind names modifiers ("W-", "C-", "A-", "S-") and a key by its keysym.
// At every key press the keybind of that key whose modifiers are exactly
// those held becomes the current one (none when no keybind matches); one
// without onRelease runs at once. A key's release runs the current keybind
// when it has onRelease="yes".

struct LabwcKeybind {
    unsigned modifiers = 0;
    QString key;
    bool onRelease = false;
    QString command;
};

std::optional<std::vector<LabwcKeybind>> labwcKeybinds(const QStringList& lines)
{
    static const QRegularExpression open(QStringLiteral("^<keybind key=\"([^\"]+)\"( onRelease=\"yes\")?>$"));
    static const QRegularExpression action(QStringLiteral("^  <action name=\"Execute\" command=\"([^\"]+)\"/>$"));
    std::vector<LabwcKeybind> keybinds;
    for (qsizetype i = 0; i + 2 < lines.size(); i += 3) {
        const QRegularExpressionMatch head = open.match(lines.at(i));
        const QRegularExpressionMatch body = action.match(lines.at(i + 1));
        if (!head.hasMatch() || !body.hasMatch() || lines.at(i + 2) != QLatin1String("</keybind>"))
            return std::nullopt;
        LabwcKeybind keybind;
        QStringList parts = head.captured(1).split(QLatin1Char('-'));
        keybind.key = parts.takeLast();
        for (const QString& part : parts) {
            static const QMap<QString, unsigned> names { { QStringLiteral("S"), lineShift },
                                                         { QStringLiteral("C"), lineCtrl },
                                                         { QStringLiteral("A"), lineAlt },
                                                         { QStringLiteral("W"), lineSuper } };
            if (!names.contains(part))
                return std::nullopt;
            keybind.modifiers |= names.value(part);
        }
        keybind.onRelease = !head.captured(2).isEmpty();
        keybind.command = commandWords(body.captured(1));
        keybinds.push_back(keybind);
    }
    if (keybinds.size() * 3 != size_t(lines.size()))
        return std::nullopt;
    return keybinds;
}

QStringList labwcRuns(const std::vector<LabwcKeybind>& keybinds, const LineKeys& keys)
{
    QStringList ran;
    std::multiset<QString> held;
    const LabwcKeybind* current = nullptr;
    for (const LineKeyEvent& event : keys) {
        if (event.down) {
            current = nullptr;
            for (const LabwcKeybind& keybind : keybinds) {
                if (keybind.key == event.keysym && keybind.modifiers == modifiersOf(held))
                    current = &keybind;
            }
            if (current && !current->onRelease)
                ran << current->command;
            held.insert(event.keysym);
            continue;
        }
        if (current && current->onRelease)
            ran << current->command;
        current = nullptr;
        if (const auto key = held.find(event.keysym); key != held.end())
            held.erase(key);
    }
    return ran;
}

struct LinesCase {
    const char* name;
    LineKeys keys;
    QStringList wayfire; // the commands Wayfire runs for the keys
    QStringList labwc;
};

void PrintTo(const LinesCase& c, std::ostream* os)
{
    *os << c.name;
}

const QString rightSuper = QStringLiteral("Super_R");
const QString rightCtrl = QStringLiteral("Control_R");
const QString toggleWords = QStringLiteral("--toggle");
const QString commandToggleWords = QStringLiteral("--command-toggle");

// With the fresh profile's keys: right Super dictates, right Ctrl runs commands.
const std::vector<LinesCase> linesCases = {
    { "TheDictationKeyAlone", keyPressedAlone(rightSuper), { toggleWords }, { toggleWords } },
    { "TheCommandKeyAlone", keyPressedAlone(rightCtrl), { commandToggleWords }, { commandToggleWords } },
    // Wayfire takes a modifier held longer than its timeout for part of
    // something else; labwc runs the line at the release however long.
    { "TheDictationKeyHeld", keyPressedAlone(rightSuper, 2000), {}, { toggleWords } },
    { "SuperE", shortcutWith({ rightSuper }, QStringLiteral("e")), {}, {} },
    { "SuperReturn", shortcutWith({ rightSuper }, QStringLiteral("Return")), {}, {} },
    { "SuperShiftQ", shortcutWith({ rightSuper, QStringLiteral("Shift_L") }, QStringLiteral("q")), {}, {} },
    { "AnUnboundSuperX", shortcutWith({ rightSuper }, QStringLiteral("x")), {}, {} },
    { "CtrlC", shortcutWith({ rightCtrl }, QStringLiteral("c")), {}, {} },
    { "CtrlV", shortcutWith({ rightCtrl }, QStringLiteral("v")), {}, {} },
    { "CtrlA", shortcutWith({ rightCtrl }, QStringLiteral("a")), {}, {} },
    { "CtrlS", shortcutWith({ rightCtrl }, QStringLiteral("s")), {}, {} },
    { "BothKeysTogether", shortcutWith({ rightSuper }, rightCtrl), {}, {} },
    // Wayfire tells no left key from the right one.
    { "TheLeftSuperKeyAlone", keyPressedAlone(QStringLiteral("Super_L")), { toggleWords }, {} },
};

class DesktopShortcutLines : public ::testing::TestWithParam<LinesCase> { };

TEST_P(DesktopShortcutLines, RunForTheKeyAloneAndNeverForAShortcutWithIt)
{
    const LinesCase& c = GetParam();
    const auto wayfire = wayfireBindings(DesktopShortcutsSection::wayfireLines(TriggerKey::rightCommand, TriggerKey::control));
    ASSERT_TRUE(wayfire) << "lines Wayfire reads";
    EXPECT_EQ(wayfireRuns(*wayfire, c.keys), c.wayfire);
    const auto labwc = labwcKeybinds(DesktopShortcutsSection::labwcLines(TriggerKey::rightCommand, TriggerKey::control));
    ASSERT_TRUE(labwc) << "lines labwc reads";
    EXPECT_EQ(labwcRuns(*labwc, c.keys), c.labwc);
}

INSTANTIATE_TEST_SUITE_P(Table, DesktopShortcutLines, ::testing::ValuesIn(linesCases),
                         [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });

} // namespace

// Whichever key the user chose, pressed alone it runs its line, and typed
// with another key it runs none.
TEST(DesktopShortcutLinesForEveryKey, RunForTheKeyAloneAndNeverForAShortcutWithIt)
{
    for (TriggerKey dictation : allTriggerKeys()) {
        const TriggerKey command = dictation == TriggerKey::control ? TriggerKey::rightShift : TriggerKey::control;
        const QString key = triggerKeyKeysymName(dictation);
        SCOPED_TRACE(key.toStdString());
        const auto wayfire = wayfireBindings(DesktopShortcutsSection::wayfireLines(dictation, command));
        const auto labwc = labwcKeybinds(DesktopShortcutsSection::labwcLines(dictation, command));
        ASSERT_TRUE(wayfire && labwc);
        EXPECT_EQ(wayfireRuns(*wayfire, keyPressedAlone(key)), QStringList { toggleWords });
        EXPECT_EQ(labwcRuns(*labwc, keyPressedAlone(key)), QStringList { toggleWords });
        // Caps Lock and Fn take no part in shortcuts; the modifiers do.
        if (modifierOfKeysym(key) != 0) {
            EXPECT_EQ(wayfireRuns(*wayfire, shortcutWith({ key }, QStringLiteral("c"))), QStringList {});
            EXPECT_EQ(labwcRuns(*labwc, shortcutWith({ key }, QStringLiteral("c"))), QStringList {});
        }
    }
}
