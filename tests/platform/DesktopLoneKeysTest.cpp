// The keys a desktop acts on when one is pressed alone, read from stand-ins
// of the desktops' own settings: GSettings schemas with the real ids and keys
// in a private schema folder, their values in a key file (as gsettings reads
// and writes them), Cinnamon's menu settings files and KWin's kwinrc in
// private folders.

#include "platform/DesktopLoneKeys.h"

#include "support/ScopedEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace parlen;
using namespace parlen::test;

namespace {

// Cinnamon's and mutter's schemas, the keys read here with their defaults
// (Cinnamon gives each applet of the list its instance number at its first start).
const char* const standInSchemas = R"(<?xml version="1.0" encoding="UTF-8"?>
<schemalist>
  <schema id="org.cinnamon" path="/org/cinnamon/">
    <key name="enabled-applets" type="as">
      <default>['panel1:left:0:menu@cinnamon.org', 'panel1:left:1:separator@cinnamon.org', 'panel1:right:0:systray@cinnamon.org']</default>
    </key>
  </schema>
  <schema id="org.gnome.mutter" path="/org/gnome/mutter/">
    <key name="overlay-key" type="s">
      <default>'Super_L'</default>
    </key>
  </schema>
</schemalist>
)";

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(content) == content.size();
}

QByteArray menuSettings(const char* field, const char* value)
{
    return QByteArray(
               R"({"overlay-key": {"type": "keybinding", "description": "Keyboard shortcut to open and close the menu", ")")
        + field + R"(": ")" + value + R"("}, "menu-label": {"type": "entry", "value": "Menu"}})";
}

struct Case {
    const char* name;
    const char* desktop; // XDG_CURRENT_DESKTOP
    const char* keyfile; // the user's GSettings values, as the key file holds them
    const char* userFile; // a file under the config folder, "path=content"
    const char* systemFile; // a file under the data folder, "path=content"
    QStringList expected;
};

class DesktopLoneKeysTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        ASSERT_TRUE(writeFile(home.filePath(QStringLiteral("schemas/parlen-stand-ins.gschema.xml")), standInSchemas));
        ASSERT_EQ(QProcess::execute(QStringLiteral("glib-compile-schemas"), { home.filePath(QStringLiteral("schemas")) }), 0)
            << "glib-compile-schemas (libglib2.0-dev-bin)";
        environment.push_back(std::make_unique<ScopedEnvironment>("HOME", home.path().toUtf8()));
        environment.push_back(
            std::make_unique<ScopedEnvironment>("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8()));
        environment.push_back(
            std::make_unique<ScopedEnvironment>("XDG_DATA_DIRS", home.filePath(QStringLiteral("data")).toUtf8()));
        environment.push_back(
            std::make_unique<ScopedEnvironment>("GSETTINGS_SCHEMA_DIR", home.filePath(QStringLiteral("schemas")).toUtf8()));
        environment.push_back(std::make_unique<ScopedEnvironment>("GSETTINGS_BACKEND", "keyfile"));
    }

    // Writes "path=content" under `folder`.
    bool place(const QString& folder, const char* placement)
    {
        const QString text = QString::fromUtf8(placement);
        const qsizetype equals = text.indexOf(QLatin1Char('='));
        return writeFile(home.filePath(folder + QLatin1Char('/') + text.left(equals)), text.mid(equals + 1).toUtf8());
    }

    QTemporaryDir home;
    std::vector<std::unique_ptr<ScopedEnvironment>> environment;
};

TEST_P(DesktopLoneKeysTest, TheKeysTheRunningDesktopActsOnAlone)
{
    const Case& c = GetParam();
    const ScopedEnvironment desktop("XDG_CURRENT_DESKTOP", c.desktop);
    if (c.keyfile)
        ASSERT_TRUE(writeFile(home.filePath(QStringLiteral("config/glib-2.0/settings/keyfile")), c.keyfile));
    if (c.userFile)
        ASSERT_TRUE(place(QStringLiteral("config"), c.userFile));
    if (c.systemFile)
        ASSERT_TRUE(place(QStringLiteral("data"), c.systemFile));

    QStringList keys;
    for (const LoneKeyBinding& binding : LinuxDesktopLoneKeys().bindings())
        keys << binding.keysym;
    keys.sort();
    EXPECT_EQ(keys.join(QLatin1Char(',')).toStdString(), c.expected.join(QLatin1Char(',')).toStdString());
}

const QByteArray cinnamonUserValue = "cinnamon/spices/menu@cinnamon.org/0.json=" + menuSettings("value", "Super_L");
const QByteArray cinnamonOtherInstance = "cinnamon/spices/menu@cinnamon.org/7.json=" + menuSettings("value", "Super_R");
const QByteArray cinnamonCombination = "cinnamon/spices/menu@cinnamon.org/0.json=" + menuSettings("value", "<Super>space::");
const QByteArray cinnamonSchemaDefault = "cinnamon/applets/menu@cinnamon.org/settings-schema.json="
    + menuSettings("default", "Super_L::Super_R");
const QByteArray cinnamonLeftOnlyDefault = "cinnamon/applets/menu@cinnamon.org/settings-schema.json="
    + menuSettings("default", "Super_L");

INSTANTIATE_TEST_SUITE_P(
    Desktops, DesktopLoneKeysTest,
    ::testing::Values(
        Case { "CinnamonAtItsDefaults",
               "X-Cinnamon",
               nullptr,
               nullptr,
               cinnamonSchemaDefault.constData(),
               { QStringLiteral("Super_L"), QStringLiteral("Super_R") } },
        Case { "CinnamonWithoutTheMenusOwnFiles",
               "X-Cinnamon",
               nullptr,
               nullptr,
               nullptr,
               { QStringLiteral("Super_L"), QStringLiteral("Super_R") } },
        Case { "CinnamonMenuOnTheLeftSuperOnly",
               "X-Cinnamon",
               "[org/cinnamon]\nenabled-applets=['panel1:left:0:menu@cinnamon.org:0', 'panel1:right:0:systray@cinnamon.org:1']\n",
               cinnamonUserValue.constData(),
               cinnamonSchemaDefault.constData(),
               { QStringLiteral("Super_L") } },
        Case { "CinnamonMenuDefaultOnTheLeftSuperOnly",
               "X-Cinnamon",
               nullptr,
               nullptr,
               cinnamonLeftOnlyDefault.constData(),
               { QStringLiteral("Super_L") } },
        Case { "CinnamonMenuOnACombination",
               "X-Cinnamon",
               "[org/cinnamon]\nenabled-applets=['panel1:left:0:menu@cinnamon.org:0']\n",
               cinnamonCombination.constData(),
               cinnamonSchemaDefault.constData(),
               {} },
        Case { "CinnamonWithoutAMenu",
               "X-Cinnamon",
               "[org/cinnamon]\nenabled-applets=['panel1:right:0:systray@cinnamon.org:3']\n",
               nullptr,
               cinnamonSchemaDefault.constData(),
               {} },
        Case { "CinnamonMenuOfAnotherInstance",
               "X-Cinnamon",
               "[org/cinnamon]\nenabled-applets=['panel1:left:0:menu@cinnamon.org:7']\n",
               cinnamonOtherInstance.constData(),
               cinnamonSchemaDefault.constData(),
               { QStringLiteral("Super_R") } },
        Case { "GnomeAtItsDefaults", "GNOME", nullptr, nullptr, nullptr, { QStringLiteral("Super_L") } },
        Case { "GnomeOnEitherSuper",
               "ubuntu:GNOME",
               "[org/gnome/mutter]\noverlay-key='Super'\n",
               nullptr,
               nullptr,
               { QStringLiteral("Super_L"), QStringLiteral("Super_R") } },
        Case { "GnomeWithoutAnOverlayKey", "GNOME", "[org/gnome/mutter]\noverlay-key=''\n", nullptr, nullptr, {} },
        // KWin opens the launcher on the left Meta key alone only.
        Case { "PlasmaAtItsDefaults", "KDE", nullptr, nullptr, nullptr, { QStringLiteral("Super_L") } },
        Case { "PlasmaWithTheLauncherOnMeta",
               "KDE",
               nullptr,
               "kwinrc=[ModifierOnlyShortcuts]\nMeta=org.kde.plasmashell,/PlasmaShell,org.kde.PlasmaShell,activateLauncherMenu\n",
               nullptr,
               { QStringLiteral("Super_L") } },
        Case { "PlasmaWithTheLauncherKeyOff",
               "KDE",
               nullptr,
               "kwinrc=[Compositing]\nBackend=XRender\n\n[ModifierOnlyShortcuts]\nMeta=\n",
               nullptr,
               {} },
        Case { "Xfce", "XFCE", nullptr, cinnamonUserValue.constData(), cinnamonSchemaDefault.constData(), {} },
        Case { "Mate", "MATE", nullptr, nullptr, cinnamonSchemaDefault.constData(), {} },
        Case { "Lxqt", "LXQt", nullptr, nullptr, nullptr, {} }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(DesktopLoneKeysValues, KeybindingValuesNameOnlyLoneKeys)
{
    EXPECT_EQ(LinuxDesktopLoneKeys::loneKeysOf(QStringLiteral("Super_L::Super_R")),
              (QStringList { QStringLiteral("Super_L"), QStringLiteral("Super_R") }));
    EXPECT_EQ(LinuxDesktopLoneKeys::loneKeysOf(QStringLiteral("<Super>d::Super_R")), QStringList { QStringLiteral("Super_R") });
    EXPECT_EQ(LinuxDesktopLoneKeys::loneKeysOf(QString()), QStringList());
    EXPECT_EQ(LinuxDesktopLoneKeys::gsettingsString("'Super_L'\n"), QStringLiteral("Super_L"));
    EXPECT_EQ(LinuxDesktopLoneKeys::gsettingsString("\"it's\"\n"), QStringLiteral("it's"));
    EXPECT_EQ(LinuxDesktopLoneKeys::gsettingsString("nothing"), std::nullopt);
    EXPECT_EQ(LinuxDesktopLoneKeys::gsettingsStrings("@as []\n"), QStringList());
    EXPECT_EQ(LinuxDesktopLoneKeys::gsettingsStrings("['a:b', \"c'd\"]\n"),
              (QStringList { QStringLiteral("a:b"), QStringLiteral("c'd") }));
    EXPECT_EQ(LinuxDesktopLoneKeys::kwinMetaShortcut("[ModifierOnlyShortcuts]\nMeta=org.kde.plasmashell,/PlasmaShell\n"),
              QStringLiteral("org.kde.plasmashell,/PlasmaShell"));
    EXPECT_EQ(LinuxDesktopLoneKeys::kwinMetaShortcut("[Other]\nMeta=x\n"), std::nullopt);
}

} // namespace
