// Every page of the settings window, every onboarding page, the history
// picker and the dialogs, walked as a keyboard user walks them (Tab reaches
// every shown control, in reading order, never gets stuck, and the focused
// control looks focused) and read as a screen reader reads them (every
// control has a name; a list is announced by its label, not by its value).

#include "TabChain.h"

#include "app/SettingsPageRegistrations.h"
#include "core/localization/LocalizationManager.h"
#include "platform/AppShell.h"
#include "core/history/DictationRecord.h"
#include "ui/history/HistoryDetailView.h"
#include "ui/history/TranscriptHistoryPickerView.h"
#include "ui/library/LibraryEditors.h"
#include "ui/library/RuleEditors.h"
#include "ui/onboarding/OnboardingView.h"
#include "ui/settings/ApiSettingsTab.h"
#include "ui/settings/SettingsPages.h"
#include "ui/settings/SettingsSidebar.h"
#include "ui/settings/SettingsView.h"
#include "ui/settings/SettingsWidgets.h"
#include "ui/settings/SyncAccountDialog.h"
#include "ui/shell/ShellWindows.h"

#include "ui/settings/SettingsTestEnvironment.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAccessible>
#include <QDir>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QApplication>
#include <QComboBox>

#include <functional>
#include <memory>

using namespace parlen;

namespace {

// One window (or one page of it) as the user meets it.
struct Shown {
    std::unique_ptr<QWidget> window;
    QWidget* region = nullptr; // the part whose controls are checked
};

struct WindowCase {
    QString name;
    std::function<Shown()> show;
};

Shown settingsPage(SettingsTab tab)
{
    auto view = std::make_unique<SettingsView>();
    test::showActive(*view);
    view->selectTab(tab);
    QCoreApplication::processEvents();
    QWidget* page = view->currentPage();
    // The key fields take the focus once their keys are read.
    if (auto* models = qobject_cast<ApiSettingsTab*>(page))
        test::waitUntil([models] { return !models->readingKeys(); });
    return { std::move(view), page };
}

Shown onboardingPage(int page)
{
    auto* content = new OnboardingView;
    auto window = std::make_unique<ShellWindow>(QStringLiteral("Parlen"), QSize(520, 480), content, false);
    test::showActive(*window, QSize(520, 480));
    while (content->currentPage() < page)
        content->goToNextPage();
    content->finishTransition();
    return { std::move(window), content };
}

Shown dialog(QWidget* made)
{
    std::unique_ptr<QWidget> window(made);
    test::showActive(*window, window->sizeHint().expandedTo(QSize(480, 360)));
    QWidget* region = window.get();
    return { std::move(window), region };
}

Shown historyPicker()
{
    auto picker = std::make_unique<TranscriptHistoryPickerView>();
    test::showActive(*picker, TranscriptHistoryPickerView::cardSize);
    picker->focusSearch();
    QWidget* region = picker.get();
    return { std::move(picker), region };
}

// The settings window's sidebar: the search field and the page entries.
Shown settingsSidebar()
{
    auto view = std::make_unique<SettingsView>();
    test::showActive(*view);
    QCoreApplication::processEvents();
    QWidget* sidebar = view->searchField();
    while (sidebar && !sidebar->isAncestorOf(view->sidebarItem(SettingsTab::about)))
        sidebar = sidebar->parentWidget();
    return { std::move(view), sidebar };
}

QList<WindowCase> everyWindow()
{
    QList<WindowCase> cases;
    cases.append({ QStringLiteral("settings sidebar"), settingsSidebar });
    for (SettingsTab tab : allSettingsTabs)
        cases.append({ QStringLiteral("settings page ") + settingsTabRawValue(tab), [tab] { return settingsPage(tab); } });
    for (int page = 0; page < OnboardingView::totalPages; ++page)
        cases.append({ QStringLiteral("onboarding page %1").arg(page), [page] { return onboardingPage(page); } });
    cases.append({ QStringLiteral("history picker"), historyPicker });
    cases.append({ QStringLiteral("history detail"), [] {
        return dialog(new HistoryDetailView(DictationRecord(QUuid::createUuid(), QDateTime::currentDateTime(),
                                                            QStringLiteral("dobrý den"), QStringLiteral("Dobrý den."),
                                                            std::nullopt, 2.5)));
    } });
    cases.append({ QStringLiteral("sync account dialog"), [] { return dialog(new SyncAccountDialog); } });
    cases.append({ QStringLiteral("dictionary entry editor"), [] { return dialog(new DictionaryEntryEditor); } });
    cases.append({ QStringLiteral("text expansion editor"), [] { return dialog(new TextExpansionEditor); } });
    cases.append({ QStringLiteral("style editor"), [] { return dialog(new PresetEditor); } });
    cases.append({ QStringLiteral("application rule editor"), [] { return dialog(new AppRuleEditorView); } });
    cases.append({ QStringLiteral("website rule editor"), [] { return dialog(new WebRuleEditorView); } });
    return cases;
}

class KeyboardReachTest : public ::testing::Test {
protected:
    test::SettingsTestEnvironment environment;
    ScopedSettingsPages pages;

    KeyboardReachTest()
    {
        registerSettingsPages();
        // The lists have rows to walk, the picker a record to preview.
        const QDateTime now = QDateTime::currentDateTime();
        environment.store.setHistory({ DictationRecord(QUuid::createUuid(), now.addSecs(-60), QStringLiteral("dobrý den"),
                                                       QStringLiteral("Dobrý den."), std::nullopt, 2.5),
                                       DictationRecord(QUuid::createUuid(), now.addSecs(-3600), QStringLiteral("ahoj"),
                                                       QStringLiteral("Ahoj."), std::nullopt, 1.0) });
    }
};

// The names of the controls in the accessibility tree below `node` that a
// screen reader would announce without a name, or (lists) by their value.
void findNamelessControls(QAccessibleInterface* node, QStringList& nameless)
{
    if (!node || node->state().invisible)
        return;
    static const QList<QAccessible::Role> controls { QAccessible::PushButton, QAccessible::CheckBox,
                                                     QAccessible::RadioButton, QAccessible::ComboBox,
                                                     QAccessible::EditableText, QAccessible::Slider,
                                                     QAccessible::SpinBox, QAccessible::PageTab };
    if (controls.contains(node->role())) {
        const QString name = node->text(QAccessible::Name);
        auto* widget = qobject_cast<QWidget*>(node->object());
        const QString what = widget ? test::describeWidget(widget) : QString::number(int(node->role()));
        if (name.trimmed().isEmpty())
            nameless << what + QStringLiteral(": no name");
        if (auto* list = qobject_cast<QComboBox*>(node->object())) {
            // A list inside a settings row is announced by the row's label:
            // as its name, or (as screen readers here read lists) as its label relation.
            QStringList labels { name };
            for (const auto& [label, relation] : node->relations(QAccessible::Label))
                labels << label->text(QAccessible::Name);
            labels.removeAll(QString());
            if (labels.isEmpty() || labels == QStringList { list->currentText() })
                nameless << what + QStringLiteral(": announced by its value only");
            for (QWidget* parent = list->parentWidget(); parent; parent = parent->parentWidget()) {
                if (auto* row = qobject_cast<SettingsRow*>(parent)) {
                    if (!labels.contains(row->titleLabel()->text()))
                        nameless << what + QStringLiteral(": named \"%1\", not by its label \"%2\"")
                                               .arg(name, row->titleLabel()->text());
                    break;
                }
            }
        }
    }
    if (node->role() == QAccessible::ComboBox)
        return; // its popup list is not shown
    for (int i = 0; i < node->childCount(); ++i)
        findNamelessControls(node->child(i), nameless);
}

} // namespace

TEST_F(KeyboardReachTest, TabReachesEveryControlInReadingOrder)
{
    for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
        environment.localization.setCurrentLanguage(language);
        for (const WindowCase& shown : everyWindow()) {
            SCOPED_TRACE(shown.name.toStdString() + " " + appLanguageCode(language).toStdString());
            Shown window = shown.show();
            const test::TabWalk walk = test::walkTabChain(window.window.get(), window.region);
            EXPECT_TRUE(walk.broken.isEmpty()) << walk.broken.toStdString();
            EXPECT_TRUE(walk.unreachable.isEmpty()) << "not reached: " << walk.unreachable.join(", ").toStdString();
            EXPECT_TRUE(walk.outOfOrder.isEmpty()) << "against reading order: " << walk.outOfOrder.join(", ").toStdString();
            EXPECT_TRUE(walk.focusInvisible.isEmpty()) << "focus not seen on: " << walk.focusInvisible.join(", ").toStdString();
        }
    }
}

TEST_F(KeyboardReachTest, EveryControlIsAnnouncedByName)
{
    for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
        environment.localization.setCurrentLanguage(language);
        for (const WindowCase& shown : everyWindow()) {
            SCOPED_TRACE(shown.name.toStdString() + " " + appLanguageCode(language).toStdString());
            Shown window = shown.show();
            QStringList nameless;
            findNamelessControls(QAccessible::queryAccessibleInterface(window.region), nameless);
            EXPECT_TRUE(nameless.isEmpty()) << nameless.join("\n").toStdString();
        }
    }
}

// The order rule itself, on the shapes the windows have.
TEST(ReadingOrder, StepsAlongLinesThenDown)
{
    struct Step {
        QRect from, to;
        bool follows;
    } steps[] = {
        { { 0, 0, 100, 20 }, { 120, 0, 50, 20 }, true }, // the next control on the line
        { { 120, 0, 50, 20 }, { 0, 0, 100, 20 }, false }, // back to the left on the same line
        { { 300, 0, 40, 20 }, { 0, 40, 100, 20 }, true }, // the first control of the next line
        { { 0, 40, 100, 20 }, { 300, 0, 40, 20 }, false }, // up to the line before
        { { 0, 0, 200, 300 }, { 220, 0, 60, 24 }, true }, // a tall list, then a button beside its top
        { { 0, 0, 400, 60 }, { 340, 20, 40, 20 }, true }, // a switch inside its row
        { { 0, 0, 100, 30 }, { 110, 8, 30, 16 }, true }, // a small button centred on the line
    };
    for (const Step& step : steps)
        EXPECT_EQ(test::followsReadingOrder(step.from, step.to), step.follows) << step.from.x() << "," << step.from.y()
                                                                                << " → " << step.to.x() << "," << step.to.y();
}

// With PARLEN_SCREENSHOT_DIR set: the focus on the controls that draw it
// themselves (a selected language, the selected page, a segment, a link, a
// flat button, a variable), in each language and appearance, to be looked at.
TEST_F(KeyboardReachTest, FocusScreenshots)
{
    const QString folder = qEnvironmentVariable("PARLEN_SCREENSHOT_DIR");
    struct Focused {
        QString name;
        std::function<Shown()> show;
        std::function<QWidget*(QWidget*)> target;
    };
    const auto named = [](const QString& name) {
        return [name](QWidget* window) { return window->findChild<QWidget*>(name); };
    };
    const QList<Focused> shots {
        { QStringLiteral("general-language"), [] { return settingsPage(SettingsTab::general); },
          [](QWidget* window) {
              for (auto* chip : window->findChildren<QAbstractButton*>())
                  if (chip->objectName().startsWith(QStringLiteral("languageChip_")) && chip->isChecked())
                      return static_cast<QWidget*>(chip);
              return static_cast<QWidget*>(nullptr);
          } },
        { QStringLiteral("sidebar-selected"), settingsSidebar, named(QStringLiteral("sidebarItem_general")) },
        { QStringLiteral("general-segment"), [] { return settingsPage(SettingsTab::general); },
          [](QWidget* window) {
              for (auto* segment : window->findChildren<QAbstractButton*>())
                  if (segment->accessibleName() == L(LocalizedString::appearanceDark) && segment->isVisible())
                      return static_cast<QWidget*>(segment);
              return static_cast<QWidget*>(nullptr);
          } },
        { QStringLiteral("onboarding-link"), [] { return onboardingPage(OnboardingView::apiKeyPage); },
          [](QWidget* window) {
              for (auto* button : window->findChildren<QPushButton*>())
                  if (button->isVisible() && button->text().startsWith(QStringLiteral("↗")))
                      return static_cast<QWidget*>(button);
              return static_cast<QWidget*>(nullptr);
          } },
        { QStringLiteral("picker-close"), historyPicker,
          [](QWidget* window) {
              for (auto* button : window->findChildren<QToolButton*>())
                  if (button->accessibleName() == L(LocalizedString::close))
                      return static_cast<QWidget*>(button);
              return static_cast<QWidget*>(nullptr);
          } },
        { QStringLiteral("expansion-variable"), [] { return dialog(new TextExpansionEditor); },
          [](QWidget* window) {
              for (auto* chip : window->findChildren<QAbstractButton*>())
                  if (chip->text().startsWith(QLatin1Char('{')))
                      return static_cast<QWidget*>(chip);
              return static_cast<QWidget*>(nullptr);
          } },
    };
    QtAppShell shell;
    for (AppShell::Appearance appearance : { AppShell::Appearance::light, AppShell::Appearance::dark }) {
        shell.setAppearance(appearance);
        for (AppLanguage language : { AppLanguage::czech, AppLanguage::english }) {
            environment.localization.setCurrentLanguage(language);
            for (const Focused& shot : shots) {
                Shown shown = shot.show();
                QWidget* target = shot.target(shown.window.get());
                ASSERT_TRUE(target) << shot.name.toStdString();
                // Reached by the keyboard, so that the focus is drawn as for Tab.
                QTest::keyClick(shown.window.get(), Qt::Key_Tab);
                target->setFocus(Qt::TabFocusReason);
                EXPECT_TRUE(target->hasFocus()) << shot.name.toStdString();
                if (!folder.isEmpty()) {
                    QDir().mkpath(folder);
                    shown.window->grab().save(QStringLiteral("%1/focus-%2-%3-%4.png")
                                                  .arg(folder, shot.name, appLanguageCode(language),
                                                       appearance == AppShell::Appearance::dark ? QStringLiteral("dark")
                                                                                               : QStringLiteral("light")));
                }
            }
        }
    }
    shell.setAppearance(AppShell::Appearance::light);
}
