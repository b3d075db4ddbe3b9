// The Settings window's Auto tab offscreen, on real files under a HOME of its own: the source list's
// rows (dot, status and "Connect" of a built-in AI tool by trust, mode and hook health; plain rows
// for every other source), the summary line, the source actions with their alerts and notes, and
// "Add Source" with the setup prompt. Controls are found by objectName and used as a user would;
// the application's copy of the shared hook script is a stand-in that a test can take away.

#include "engine/Settings.h"
#include "platform/Files.h"
#include "platform/ToolPaths.h"
#include "platform/ui/Pasteboard.h"
#include "platform/ui/QtAlert.h"
#include "platform/ui/QtStyle.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/ExternalSourceWatcher.h"
#include "sources/SourceProvisioner.h"
#include "tests/windows/support/WindowFixture.h"
#include "windows/Controls.h"
#include "windows/SettingsWindow.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdlib>
#include <csignal>
#include <functional>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using Info = ExternalSourceWatcher::ConfiguredSourceInfo;

// Reaches what no listing on disk produces: a row whose folder slug would lead out of the sources
// folder, as a tampered or stale entry would be.
struct SourceListTestAccess {
    // Hands out the window's own map by reference, so a test can plant an entry as well as count
    // them. The entry's key is what a Delete button carries in its "identifier" property. A
    // planted entry lasts until the next rebuild, which fills the map again from disk.
    static std::map<std::string, Info>& targets(SettingsWindow& w) { return w.sourceDeleteTargets; }
    static void rebuild(SettingsWindow& w) { w.rebuildSourceList(); }
    static void summary(SettingsWindow& w) { w.updateSourceSummary(); }
};

namespace {

namespace Files = platform::Files;
namespace Hooks = ActivitySourceHookInstaller;
using windowkit::Label;

// The tests compare the installed copy with this text byte for byte, so it only has to be
// recognisable and harmless when run. Its exit status of 0 means a hook that calls it succeeds.
constexpr const char* kStandInScript = "#!/bin/sh\n# stand-in shared hook script\nexit 0\n";

// Drives one SettingsWindow against real files in the home folder that the base fixture provides.
// The constructor builds a private resource folder and points TOVREL_BIN_DIR at it, and the
// destructor puts the variable back. Tests prepare recipes, settings and hooks, call showAuto(),
// queue an alert answer where one is needed, click, and then compare the note, the rows, the
// stored settings and the `changes` counter. Rows are looked up anew after each action, since a
// rebuild replaces them.
class AutoTabTest : public wintest::WindowTest {
protected:
    // The order matters: the old value of the variable and the build's folder are read first, the
    // private folder is filled next, and only then is TOVREL_BIN_DIR changed. Whatever resolves
    // the folder afterwards finds a complete set of resources.
    AutoTabTest() {
        // The application's resources of this test: a stand-in shared hook script and its programs
        // beside links to the build's own tools (the stand-in `open`, simmac), which the test does
        // not change.
        if (const char* bin = std::getenv("TOVREL_BIN_DIR")) oldBinDir_ = bin;
        // Read before the setenv below. Asked for later, the folder could be the private one, and
        // the links would then lead back to themselves instead of to the build's tools.
        const std::string buildBin = platform::ToolPaths::binDir();
        appBin_ = env.home.dir() + "/app-bin";
        Files::createDirectories(appBin_ + "/Resources");
        Files::writeAtomically(bundledScript(), kStandInScript, 0755);
        for (const auto& name : Hooks::scriptPrograms())
            Files::writeAtomically(appBin_ + "/Resources/" + name, "# stand-in program of the shared hook script\n", 0644);
        for (const std::string& name : Files::list(buildBin, /*includeHidden=*/false)) {
            if (name == "Resources") continue;
            EXPECT_EQ(::symlink((buildBin + "/" + name).c_str(), (appBin_ + "/" + name).c_str()), 0) << name;
        }
        ::setenv("TOVREL_BIN_DIR", appBin_.c_str(), 1);
        // Counts how often the window tells its owner that something changed. Tests that care set
        // the counter to 0 just before the action, so notifications from showing the window do not
        // count.
        w.onChange = [this] { ++changes; };
    }
    ~AutoTabTest() override {
        // An optional keeps "not set" apart from "set to an empty text". Without that difference a
        // variable that was absent before would be left behind, defined but empty, for later tests
        // in the same process.
        if (oldBinDir_) ::setenv("TOVREL_BIN_DIR", oldBinDir_->c_str(), 1);
        else ::unsetenv("TOVREL_BIN_DIR");
    }

    std::string bundledScript() const { return appBin_ + "/Resources/tovrel-source-hook.sh"; }
    void removeBundledScript() const { Files::removeItem(bundledScript()); }
    std::string home(const std::string& rel) const { return env.home.home() + "/" + rel; }
    bool exists(const std::string& rel) const { return Files::attributesNoFollow(home(rel)).has_value(); }
    // A missing file reads as an empty text, so this alone cannot tell the two apart. Where that
    // matters a test also asks exists(), or skips the comparison when the text was empty
    // beforehand.
    std::string read(const std::string& rel) const { return Files::read(home(rel)).value_or(""); }

    // A recipe of the user's own under ~/.tovrel/sources/<slug>.
    void recipe(const std::string& slug, const std::string& name, const std::string& displayName,
                const std::string& type) const {
        // The slug names the folder and the recipe's `name` is the key used by Settings, and the
        // two may differ. Connect and Delete buttons are found by slug, while the box, dot, name
        // and status are found by key.
        const std::string dir = home(".tovrel/sources/" + slug);
        Files::createDirectories(dir);
        std::ostringstream json;
        // The values are pasted in as they are, without JSON escaping, so a caller whose text
        // holds a quote or a backslash must escape it first. `type` is written to both the "type"
        // and the "method" field.
        json << R"({"schema": "app.gettovrel.activity-source.v1", "name": ")" << name << R"(", "displayName": ")"
             << displayName << R"(", "type": ")" << type << R"(", "method": ")" << type
             << R"(", "path": "~/work.log"})";
        Files::writeAtomically(dir + "/source.json", json.str());
    }

    // Shows the window on the Auto tab (building it on the first call); every show re-syncs.
    void showAuto() {
        w.show();
        w.tabSelected(SettingsWindow::tovrelAdvanced);
        // Changing tabs may resize the window over some time, and widths or positions read before
        // the end would be those of a layout still moving. A failed wait ends only this helper and
        // not the test that called it.
        ASSERT_TRUE(waitUntil([&] { return !w.isResizing(); }));
    }

    // Rows thrown away by a rebuild are deleted once control is back in the event loop; do that now,
    // so a lookup finds only the rows on screen (and the sanitizer build sees any late use).
    static void flushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

    // Finds a control of the list by object name, or gives null when no such control of type T
    // exists. The flush comes first because old and new rows share their names until the old ones
    // are deleted. It also means that a pointer from an earlier call may dangle after a rebuild
    // followed by another call, so look controls up again rather than keep them.
    template <class T>
    T* rowControl(const std::string& name) {
        flushDeletes();
        return w.window()->findChild<T*>(QString::fromStdString(name));
    }
    // The box goes by the source's key and the two buttons below go by its slug: for the built-in
    // Claude that is "sourceToggle.Claude" but "connect.claude-code-cli" and
    // "delete.claude-code-cli".
    QCheckBox* box(const std::string& key) { return rowControl<QCheckBox>("sourceToggle." + key); }
    QPushButton* connectButton(const std::string& slug) { return rowControl<QPushButton>("connect." + slug); }
    QPushButton* deleteButton(const std::string& slug) { return rowControl<QPushButton>("delete." + slug); }
    std::string status(const std::string& key) {
        auto* label = rowControl<Label>("sourceStatus." + key);
        // The marker equals no status the tests expect, so a missing row shows up as a readable
        // mismatch instead of a null dereference.
        return label ? label->text().toStdString() : "<no row>";
    }
    std::string note() { return find<Label>(w.window(), "sourceActionNote")->text().toStdString(); }
    // Plants a known text before an action. If it is still there afterwards the action wrote no
    // note, which an empty label could not show as clearly.
    void setNote(const char* text) { find<Label>(w.window(), "sourceActionNote")->setText(text); }
    std::string summary() { return find<Label>(w.window(), "sourceSummary")->text().toStdString(); }
    // Counts the entries of the list's layout, after the old rows are gone. The placeholder of an
    // empty list is an entry too, so no sources gives 1 and not 0.
    int rowCount() {
        flushDeletes();
        return find<QWidget>(w.window(), "sourceListStack")->layout()->count();
    }
    void click(QPushButton* button) {
        // A null button is recorded as a failure and the click is skipped, so the rest of the test
        // runs on without a crash. The assertion returns from this helper only.
        ASSERT_NE(button, nullptr);
        button->click();
    }
    void clickButton(const char* name) { click(find<QPushButton>(w.window(), name)); }

    // As a member it is constructed before the fixture's constructor body changes TOVREL_BIN_DIR.
    // The tab itself is built on the first show, by which time the variable names the private
    // folder.
    SettingsWindow w;
    int changes = 0;

private:
    std::string appBin_;
    std::optional<std::string> oldBinDir_;
};

// ---------------------------------------------------------------- rows

TEST_F(AutoTabTest, ABuiltInToolsRowFollowsTrustModeAndHookHealth) {
    // Writes the recipes of the built-in sources to disk, which gives the list its Claude row with
    // the slug "claude-code-cli". Hooks are not installed by this, so each case still chooses its
    // own hook health.
    SourceProvisioner::ensureProvisioned();
    struct Case {
        bool trusted, autoOn, healthy;
        const char* dotColour;
        const char* dotTip;
        const char* status;
        bool connect;
    };
    // All eight combinations of the three inputs. The dot shows hook health only when the source
    // is trusted and Auto is on; otherwise it is grey whatever the hooks are. Connect needs Auto
    // on and unhealthy hooks, trusted or not: {true, true, false} and {false, true, false} have
    // it, while {true, false, false} does not and says instead that it will connect later.
    const Case cases[] = {
        {true, true, true, "systemGreen", "Hooks connected", "Trusted for Auto", false},
        {true, true, false, "systemOrange", "Hooks need repair \u2014 use Connect", "Trusted for Auto", true},
        {true, false, true, "tertiaryLabel", "Disconnected while Auto is off", "Trusted for Auto", false},
        {true, false, false, "tertiaryLabel", "Disconnected while Auto is off", "Trusted \u2014 connects when Auto is on",
         false},
        {false, true, true, "tertiaryLabel", "Source not selected for Auto", "Available", false},
        {false, true, false, "tertiaryLabel", "Source not selected for Auto", "Needs connection", true},
        {false, false, true, "tertiaryLabel", "Source not selected for Auto", "Available", false},
        {false, false, false, "tertiaryLabel", "Source not selected for Auto", "Available", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "trusted " << c.trusted << " auto " << c.autoOn << " healthy " << c.healthy);
        // Each case sets trust, mode and hook state in full, so nothing depends on what the case
        // before left behind. Removing the tool's settings file is enough to make the hooks
        // unhealthy.
        Settings::setSource("Claude", c.trusted);
        Settings::setAutoSourceEnabled(c.autoOn);
        if (c.healthy) Hooks::installHooks("Claude");
        else Files::removeItem(home(".claude/settings.json"));
        showAuto();
        auto* dot = rowControl<Label>("hookDot.Claude");
        ASSERT_NE(dot, nullptr);
        EXPECT_EQ(dot->text().toStdString(), "\u25CF");
        // Compared by the colour's name and not by its RGB value, so the check does not depend on
        // light or dark appearance.
        EXPECT_EQ(dot->textColor().name(), c.dotColour);
        EXPECT_EQ(dot->toolTip().toStdString(), c.dotTip);
        EXPECT_EQ(status("Claude"), c.status);
        // The button must be absent when it does not apply. One that exists but is hidden or
        // disabled would still be found and would fail here.
        EXPECT_EQ(connectButton("claude-code-cli") != nullptr, c.connect);
        EXPECT_NE(deleteButton("claude-code-cli"), nullptr);
        EXPECT_EQ(box("Claude")->isChecked(), c.trusted);
    }
}

TEST_F(AutoTabTest, OtherSourcesHaveNoDotNorConnectInEitherMode) {
    // The three recipes stay on disk through all four combinations of mode and trust. Only the
    // settings change, so any difference between the rounds comes from them.
    recipe("watched-log", "watch-key", "Watched Log", "file");  // observed, key differs from its name
    recipe("mytool", "mytool", "mytool", "reported");           // the user's own reported source
    recipe("my-claude", "Claude", "Claude", "reported");        // a reported recipe under a built-in key
    for (bool autoOn : {false, true}) {
        for (bool trusted : {false, true}) {
            SCOPED_TRACE(testing::Message() << "auto " << autoOn << " trusted " << trusted);
            Settings::setAutoSourceEnabled(autoOn);
            Settings::setSource("watch-key", trusted);
            Settings::setSource("mytool", trusted);
            showAuto();
            for (const char* key : {"watch-key", "mytool"}) {
                EXPECT_EQ(rowControl<Label>(std::string("hookDot.") + key), nullptr) << key;
                EXPECT_EQ(status(key), trusted ? "Trusted for Auto" : "Available") << key;
            }
            EXPECT_EQ(connectButton("watched-log"), nullptr);
            EXPECT_EQ(connectButton("mytool"), nullptr);
            EXPECT_NE(deleteButton("watched-log"), nullptr);
            EXPECT_NE(deleteButton("mytool"), nullptr);
            // The built-in key makes the user's recipe a managed source.
            EXPECT_NE(rowControl<Label>("hookDot.Claude"), nullptr);
            // "my-claude" is never trusted here and no hooks are installed, so by the rules of the
            // built-in rows Connect appears exactly when Auto is on. The button carries the
            // recipe's own slug although the key is the built-in's.
            EXPECT_EQ(connectButton("my-claude") != nullptr, autoOn);
        }
    }
    // The tooltip tells the key only where it differs from the shown name: "watch-key" is listed
    // as "Watched Log" and needs it, while "mytool" is both key and name and has none.
    EXPECT_EQ(box("watch-key")->toolTip().toStdString(), "Source key: watch-key");
    EXPECT_TRUE(box("mytool")->toolTip().isEmpty());
    EXPECT_EQ(rowControl<Label>("sourceName.watch-key")->text().toStdString(), "Watched Log");
}

TEST_F(AutoTabTest, ALongNameStaysOnOneLineAndTheButtonsKeepTheirWidth) {
    // 120 characters are far more than the row can show, so the name has to be shortened.
    const std::string longName(120, 'x');
    recipe("long", "long", longName, "reported");
    recipe("my-claude", "Claude", "Claude", "reported");
    Settings::setAutoSourceEnabled(true);
    showAuto();
    auto* name = rowControl<Label>("sourceName.long");
    ASSERT_NE(name, nullptr);
    // The label keeps the full name as its text and shortens only what it draws. Code that reads
    // the text, as these tests do, still gets the whole name.
    EXPECT_EQ(name->text().toStdString(), longName);
    EXPECT_TRUE(name->displayedText().endsWith(QStringLiteral("\u2026"))) << name->displayedText().toStdString();
    // The same width is expected beside the long name and in the short row, so it is the name that
    // gives way and the buttons form one column.
    EXPECT_EQ(deleteButton("long")->width(), 72);
    EXPECT_EQ(connectButton("my-claude")->width(), 72);
    EXPECT_EQ(deleteButton("my-claude")->width(), 72);
    // Every row fits the list: nothing is pushed past its right edge.
    QWidget* list = find<QWidget>(w.window(), "sourceListStack");
    // The point (width, 0) is the button's right edge, mapped from the button into the list. A
    // button 72 wide that starts at 328 ends at 400, which just fits a list 400 wide.
    for (QPushButton* b : {deleteButton("long"), deleteButton("my-claude")})
        EXPECT_LE(b->mapTo(list, QPoint(b->width(), 0)).x(), list->width());
}

TEST_F(AutoTabTest, TheSummaryCountsListedSourcesAndTrustedOnes) {
    struct Case {
        std::vector<const char*> recipes;  // user recipes by key; none: every built-in deleted
        std::vector<const char*> trusted;
        bool autoOn;
        const char* text;
        const char* colour;
    };
    // "Found" counts the listed sources and "trusted" only those among them that are enabled. With
    // recipes a and b and the enabled keys a and "elsewhere", the line says 1 trusted and 2 found.
    // The mode picks both the opening words and the colour.
    const Case cases[] = {
        {{}, {}, false, "Auto off \u2014 sources reconnect when Auto turns on \u00B7 0 trusted \u00B7 0 found",
         "secondaryLabel"},
        {{"one"}, {"one"}, true, "Auto on \u00B7 1 trusted \u00B7 1 found", "systemBlue"},
        {{"a", "b", "c"}, {}, true, "Auto on \u00B7 0 trusted \u00B7 3 found", "systemBlue"},
        // A trusted key that no listed source carries counts for nothing.
        {{"a", "b"}, {"a", "elsewhere"}, false,
         "Auto off \u2014 sources reconnect when Auto turns on \u00B7 1 trusted \u00B7 2 found", "secondaryLabel"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Files::removeItem(home(".tovrel/sources"));
        std::set<std::string> deleted;
        // An empty list needs the built-ins marked as deleted as well as the folder removed. The
        // cases with recipes of their own need no mark: they expect exactly as many rows as
        // recipes.
        if (c.recipes.empty())
            for (const std::string& key : ExternalSourceWatcher::bundledSourceNames()) deleted.insert(key);
        Settings::setDeletedSources(deleted);
        for (const char* key : c.recipes) recipe(key, key, key, "file");
        Settings::setEnabledSources(std::set<std::string>(c.trusted.begin(), c.trusted.end()));
        Settings::setAutoSourceEnabled(c.autoOn);
        showAuto();
        EXPECT_EQ(summary(), c.text);
        EXPECT_EQ(find<Label>(w.window(), "sourceSummary")->textColor().name(), c.colour);
        // With no source the single entry is the placeholder, which has no Delete target. That is
        // why the row count is 1 in that case while the number of targets is 0.
        EXPECT_EQ(rowCount(), c.recipes.empty() ? 1 : int(c.recipes.size()));
        EXPECT_EQ(SourceListTestAccess::targets(w).size(), c.recipes.size());
        EXPECT_EQ(rowControl<Label>("sourceListEmpty") != nullptr, c.recipes.empty());
    }
    EXPECT_EQ(rowControl<Label>("sourceListEmpty"), nullptr);
}

TEST_F(AutoTabTest, RebuildsReplaceEveryRowAndForgetSourcesThatWent) {
    // A second window that is never shown, so its tab is never built. Both calls must cope with
    // the missing controls, and the map of Delete targets stays empty.
    SettingsWindow unbuilt;
    SourceListTestAccess::rebuild(unbuilt);  // before the tab exists: nothing to do, nothing fails
    SourceListTestAccess::summary(unbuilt);
    EXPECT_TRUE(SourceListTestAccess::targets(unbuilt).empty());

    recipe("a", "a", "A", "file");
    recipe("b", "b", "B", "file");
    showAuto();
    // Kept only to compare addresses. The lookup after the rebuild deletes the old box, so this
    // pointer must not be followed from then on. The new box is made while the old one still waits
    // for its deletion, so the two cannot share an address by chance.
    QCheckBox* first = box("a");
    SourceListTestAccess::rebuild(w);
    EXPECT_EQ(rowCount(), 2);
    EXPECT_NE(box("a"), first) << "rows are made anew";
    Files::removeItem(home(".tovrel/sources/b"));
    SourceListTestAccess::rebuild(w);
    EXPECT_EQ(rowCount(), 1);
    // The map must shrink along with the rows. An entry left over for "b" would let a Delete act
    // on a source that is no longer listed.
    ASSERT_EQ(SourceListTestAccess::targets(w).size(), 1u);
    EXPECT_EQ(SourceListTestAccess::targets(w).begin()->first, "a");
    EXPECT_EQ(box("b"), nullptr);
}

TEST_F(AutoTabTest, NamesFromRecipesShowAsWrittenNeverAsMarkup) {
    // The name as it should appear on screen. The recipe below gets the same name with its quotes
    // escaped for JSON, because recipe() inserts its arguments unchanged.
    const std::string name = "<b>Bold</b> <img src=\"/etc/passwd\">";
    recipe("marked", "marked-key", "<b>Bold</b> <img src=\\\"/etc/passwd\\\">", "file");
    showAuto();
    ASSERT_NE(rowControl<Label>("sourceName.marked-key"), nullptr);
    EXPECT_EQ(rowControl<Label>("sourceName.marked-key")->text().toStdString(), name);
    EXPECT_EQ(rowControl<Label>("sourceName.marked-key")->textFormat(), Qt::PlainText);
    // What a tooltip shows: its text, or the text of its markup when it is drawn as rich text.
    auto shown = [](const QString& tip) {
        // Qt decides by the look of a tooltip's text whether to draw it as markup, and this
        // follows the same decision. A tooltip may therefore be plain, or escaped and drawn as
        // rich text, and passes in both forms as long as the user reads the name exactly as
        // written.
        if (!Qt::mightBeRichText(tip)) return tip.toStdString();
        QTextDocument document;
        document.setHtml(tip);
        return document.toPlainText().toStdString();
    };
    EXPECT_EQ(shown(deleteButton("marked")->toolTip()), "Remove " + name + " from Tovrel");
    EXPECT_EQ(shown(box("marked-key")->toolTip()), "Source key: marked-key");
    // The answer has to be queued before the click, because the alert is raised and answered
    // inside it. Cancel leaves the source alone, as only the texts matter here.
    alerts.answer("Cancel");
    click(deleteButton("marked"));
    ASSERT_EQ(alerts.shown().size(), 1u);
    // The dialog on screen draws the message as plain text.
    ui::Alert alert;
    // The fixture's presenter records alerts without drawing them. The recorded texts are
    // therefore put into a real dialog, whose labels can be asked how they would draw the markup.
    alert.setMessageText(alerts.shown().back().messageText);
    alert.setInformativeText(alerts.shown().back().informativeText);
    ui::AlertDialog dialog(alert);
    for (const char* label : {"messageText", "informativeText"})
        EXPECT_EQ(find<QLabel>(&dialog, label)->textFormat(), Qt::PlainText) << label;
    EXPECT_EQ(find<QLabel>(&dialog, "messageText")->text().toStdString(), "Delete " + name + "?");
}

TEST_F(AutoTabTest, EveryNameStartsAtTheSameXWithOrWithoutAHookDot) {
    SourceProvisioner::ensureProvisioned();
    Settings::setAutoSourceEnabled(true);
    showAuto();
    QWidget* list = find<QWidget>(w.window(), "sourceListStack");
    // Before the first layout positions say nothing, and the comparisons of left edges below could
    // pass by accident. A width above 0 shows that the row has been laid out.
    ASSERT_TRUE(waitUntil([&] { return rowControl<Label>("sourceName.Ollama")->width() > 0; }));
    ASSERT_NE(rowControl<Label>("hookDot.Claude"), nullptr) << "a managed row";
    ASSERT_EQ(rowControl<Label>("hookDot.Ollama"), nullptr) << "an observed row";
    // A control's own x is relative to its parent, so controls of different rows can only be
    // compared after mapping both into the list that holds them.
    auto leftOf = [&](const char* name) { return rowControl<QWidget>(name)->mapTo(list, QPoint(0, 0)).x(); };
    EXPECT_EQ(leftOf("sourceName.Claude"), leftOf("sourceName.Ollama"));
    EXPECT_EQ(leftOf("sourceStatus.Claude"), leftOf("sourceStatus.Ollama"));
    EXPECT_EQ(leftOf("sourceToggle.Claude"), leftOf("sourceToggle.Ollama"));
    // Left edge plus width minus 1 is the dot's last pixel column. A dot at 0 that is 10 wide
    // covers columns 0 to 9, so the name has to start at 10 or further right.
    EXPECT_GT(leftOf("sourceName.Claude"), leftOf("hookDot.Claude") + rowControl<QWidget>("hookDot.Claude")->width() - 1)
        << "the name starts past the dot";
}

// ---------------------------------------------------------------- keeping the list's place

// The list scrolled to its middle with the keyboard on Gemini's row: whatever rebuilds the list
// leaves the offset where it was and the focus on Gemini's row (on its new box when the control
// that had the focus is gone), its focus ring with it. The old rows, thrown away with the focus in
// them, used to hand it down the list, and the scroll area followed it to the end; the ring stayed
// behind with the old control.
TEST_F(AutoTabTest, EveryRebuildKeepsTheScrollOffsetAndTheFocusedRow) {
    const ApplicationStyle style;
    // The key goes to the native window and not to a chosen widget, so Qt delivers it to whatever
    // has the focus. A focus in the wrong place therefore makes the action fail instead of being
    // hidden by the test.
    auto press = [&](int key) { QTest::keyClick(w.window()->windowHandle(), Qt::Key(key)); };
    auto ringedControl = [&] { return uitest::ringedControl(*w.window()); };
    // The cases capture this variable by reference before the second window exists. It is filled
    // in below and read only when a case runs.
    QWidget* other = nullptr;
    struct Case {
        const char* what;
        const char* focus;  // the control of Gemini's row that has the focus before
        std::function<void()> act;
        const char* focusAfter;  // nullptr: Gemini's row is gone, and the focus is out of the list
    };
    // Each case names a control of the list that holds the focus, something that rebuilds the
    // list, and where the focus belongs afterwards. After Connect succeeds its button is gone, so
    // the focus moves to the box in the same row. When the focused row itself is deleted, no
    // control of the list may take the focus.
    const Case cases[] = {
        {"a tick, confirmed", "sourceToggle.Gemini",
         [&] {
             alerts.answer("Connect");
             press(Qt::Key_Space);
         },
         "sourceToggle.Gemini"},
        {"a tick of an observed source", "sourceToggle.Ollama", [&] { press(Qt::Key_Space); }, "sourceToggle.Ollama"},
        {"Connect, which leaves the row", "connect.gemini-cli", [&] { press(Qt::Key_Space); }, "sourceToggle.Gemini"},
        {"Delete of a row further down", "sourceToggle.Gemini",
         [&] {
             alerts.answer("Disable");
             click(deleteButton("qwen-code"));
         },
         "sourceToggle.Gemini"},
        {"Delete of the focused row", "delete.gemini-cli",
         [&] {
             alerts.answer("Disable");
             press(Qt::Key_Space);
         },
         nullptr},
        {"Refresh", "sourceToggle.Gemini", [&] { clickButton("refreshSourceList"); }, "sourceToggle.Gemini"},
        {"Restore Defaults", "sourceToggle.Gemini", [&] { clickButton("restoreDefaultSources"); }, "sourceToggle.Gemini"},
        {"the window becoming key", "sourceToggle.Gemini",
         [&] {
             // The setting is changed behind the window's back, so the box can only become ticked
             // through the re-sync on activation. The last wait asks for both, the active window
             // and the ticked box, because the first may come before the second.
             Settings::setSource("Gemini", true);  // changed elsewhere, shown once the window is key again
             other->show();
             other->activateWindow();
             ASSERT_TRUE(waitUntil([&] { return !w.window()->isActiveWindow(); }));
             w.window()->activateWindow();
             ASSERT_TRUE(waitUntil([&] { return w.window()->isActiveWindow() && box("Gemini")->isChecked(); }));
         },
         "sourceToggle.Gemini"},
    };
    QWidget otherWindow;
    otherWindow.resize(200, 100);
    other = &otherWindow;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        otherWindow.hide();
        // Each case starts from the same state. The order counts: the deleted marks are cleared
        // before the recipes are written, since a built-in marked as deleted is not written again,
        // and the earlier Delete cases leave such marks.
        Files::removeItem(home(".tovrel/sources"));
        Files::removeItem(home(".gemini"));
        Settings::setDeletedSources({});
        Settings::setEnabledSources({});
        Settings::setAutoSourceEnabled(true);
        SourceProvisioner::ensureProvisioned();
        showAuto();
        ASSERT_TRUE(waitUntil([&] { return w.window()->isActiveWindow(); }));
        auto* scroll = find<QScrollArea>(w.window(), "sourceListScroll");
        QScrollBar* bar = scroll->verticalScrollBar();
        // A maximum above 0 means that the list is longer than its area and can scroll. The height
        // of the box shows that the rows have been laid out, which the calculation below needs.
        ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && box("Gemini")->height() > 0; }));

        // The keyboard steers the window, so the focus shows its ring.
        press(Qt::Key_Tab);
        // Gemini's row in the middle of the area, the list scrolled part-way.
        QWidget* row = rowControl<QWidget>("sourceRow.Gemini");
        // Brings the middle of the row to the middle of the visible area. A row at 300 with height
        // 30 in an area 200 high gives 300 + 15 - 100 = 215. The bar limits the value to its
        // range, so the two assertions below make sure that it really stands between the ends and
        // a jump to either would be noticed.
        bar->setValue(row->y() + row->height() / 2 - scroll->viewport()->height() / 2);
        const int offset = bar->value();
        ASSERT_GT(offset, 0);
        ASSERT_LT(offset, bar->maximum());
        // Becomes null by itself when the widget is deleted. The wait after the action uses that
        // as proof that the old row has really gone.
        const QPointer<QWidget> focused = rowControl<QWidget>(c.focus);
        ASSERT_NE(focused, nullptr);
        // The reason matters as well as the focus: a focus given as if by Tab shows its ring, and
        // the ring is checked next.
        focused->setFocus(Qt::TabFocusReason);
        ASSERT_EQ(QApplication::focusWidget(), focused.data());
        ASSERT_EQ(ringedControl(), focused.data());

        c.act();
        // An assertion that fails inside one of the lambdas returns from the lambda alone. Without
        // this line the loop would go on and report misleading failures.
        if (HasFatalFailure()) return;
        // The old rows gone and the new ones laid out, as the next paint finds them.
        ASSERT_TRUE(waitUntil([&] {
            flushDeletes();
            return !focused;
        }));
        turn();
        turn();

        EXPECT_EQ(bar->value(), offset);
        QWidget* now = QApplication::focusWidget();
        if (c.focusAfter) {
            ASSERT_NE(now, nullptr);
            // Names are compared because the control itself is a new object. The check after it
            // makes sure that the name belongs to a control inside the list.
            EXPECT_EQ(now->objectName().toStdString(), c.focusAfter);
            EXPECT_TRUE(find<QWidget>(w.window(), "sourceListStack")->isAncestorOf(now));
            EXPECT_EQ(ringedControl(), now) << "the focus ring on the focused control";
        } else {
            EXPECT_EQ(rowControl<QWidget>("sourceRow.Gemini"), nullptr);
            // The focus may be on another control of the window or nowhere at all; only the inside
            // of the list is ruled out.
            EXPECT_FALSE(now && find<QWidget>(w.window(), "sourceListStack")->isAncestorOf(now))
                << now->objectName().toStdString();
        }
    }
}

// After two ticks by mouse have rebuilt the list, Tab goes through the tab's controls as they stand
// on screen: the toolbar, the grace pop-up, the rows' controls from the top, then the buttons under
// the list, and Backtab goes back the same way. The list stays where the user left it until the
// focus enters it, and then shows each focused row. The rebuilt rows used to join the order at its
// end, behind a stop on the list's area that showed no ring.
TEST_F(AutoTabTest, TabFollowsTheScreenAfterTwoTicks) {
    const ApplicationStyle style;
    SourceProvisioner::ensureProvisioned();
    // With Auto off the built-in rows have no Connect button, and a tick asks for no confirmation.
    // The two ticks below therefore change trust and rebuild the list without an alert in between.
    Settings::setAutoSourceEnabled(false);
    showAuto();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    auto* scroll = find<QScrollArea>(window, "sourceListScroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0 && box("Ollama")->height() > 0; }));
    // Ollama's row in the middle of the area, to be clicked, the list scrolled part-way.
    QWidget* row = rowControl<QWidget>("sourceRow.Ollama");
    bar->setValue(row->y() + row->height() / 2 - scroll->viewport()->height() / 2);
    // The first tick trusts Ollama and the second takes the trust back, hence the comparison with
    // tick == 0. Each round waits for a box other than the one clicked, because the next click has
    // to land on the rebuilt row.
    for (int tick = 0; tick < 2; ++tick) {
        QCheckBox* ollama = box("Ollama");
        QTest::mouseClick(ollama, Qt::LeftButton, {}, QPoint(ollama->width() / 2, ollama->height() / 2));
        ASSERT_TRUE(waitUntil([&] { return box("Ollama") && box("Ollama") != ollama; })) << "tick " << tick << " rebuilt";
        ASSERT_EQ(Settings::isSourceEnabled("Ollama"), tick == 0);
    }
    turn();
    const int offset = bar->value();
    ASSERT_GT(offset, 0);

    // Read from the window after both rebuilds, so the expected order is what stands on screen and
    // not a fixed list of names. The minimum length below keeps a nearly empty result from
    // matching a walk that is just as broken.
    const std::vector<std::string> expected = screenOrder(*window);
    ASSERT_GT(expected.size(), 10u);
    ASSERT_EQ(expected.front(), SettingsWindow::toolbarIdentifier);
    EXPECT_NE(std::find(expected.begin(), expected.end(), "sourceToggle.Ollama"), expected.end());
    QWidget* list = find<QWidget>(window, "sourceListStack");
    find<QWidget>(window, SettingsWindow::toolbarIdentifier)->setFocus(Qt::OtherFocusReason);

    // Forward, looking at the list at every stop.
    std::vector<std::string> forward;
    bool entered = false;
    QWidget* start = QApplication::focusWidget();
    ASSERT_NE(start, nullptr);
    // The walk ends when the focus is back at its start. The bound is for a walk that never
    // returns there: with 12 expected stops it gives up after 14 entries, and the comparison below
    // then fails instead of the test hanging.
    for (QWidget* at = start; forward.size() <= expected.size() + 1;) {
        forward.push_back(focusName(*at));
        // Two rules apply in turn. Until the focus enters the list the scroll offset must not
        // move. Once inside, each focused control must lie completely within the visible area,
        // which may need scrolling. After the focus has left the list again the offset is free.
        if (list->isAncestorOf(at)) {
            entered = true;
            // The control's rectangle is expressed in the coordinates of the visible area, so one
            // scrolled out above gets a negative y and is not contained.
            const QRect inView(at->mapTo(scroll->viewport(), QPoint(0, 0)), at->size());
            EXPECT_TRUE(scroll->viewport()->rect().contains(inView)) << focusName(*at) << " shown in the list";
        } else if (!entered) {
            EXPECT_EQ(bar->value(), offset) << "the list keeps its place before the focus reaches it, at " << focusName(*at);
        }
        QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
        at = QApplication::focusWidget();
        ASSERT_NE(at, nullptr);
        // Checked after the key press and before the next entry is added, so the start is listed
        // once, at the front.
        if (at == start) break;
    }
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(uitest::ringedControl(*window), find<QWidget>(window, SettingsWindow::tovrelAdvanced))
        << "every stop shows the ring, the toolbar's on the tab shown";

    std::vector<std::string> backward = focusWalk(*window, Qt::Key_Backtab);
    ASSERT_FALSE(backward.empty());
    // Both walks begin at the toolbar, so only the part after it runs the other way. A, D, C, B
    // keeps its A and turns the rest round, which gives A, B, C, D.
    std::reverse(backward.begin() + 1, backward.end());
    EXPECT_EQ(backward, expected) << "Backtab goes back the same way";
}

// In the list a row's box and its buttons stand side by side: the arrows move the focus off
// neither (they used to walk box, Delete, the next row's box), and Space then acts where the ring is.
TEST_F(AutoTabTest, ArrowsMoveNoFocusAlongARow) {
    const ApplicationStyle style;
    Settings::setAutoSourceEnabled(true);
    SourceProvisioner::ensureProvisioned();
    showAuto();
    QWidget* window = w.window();
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }));
    for (const char* name : {"sourceToggle.Gemini", "delete.gemini-cli"}) {
        SCOPED_TRACE(name);
        QWidget* control = rowControl<QWidget>(name);
        ASSERT_NE(control, nullptr);
        // Goes there by real Tab presses, so the keyboard is in charge and the ring is shown. The
        // limit of 60 stops the loop if the control cannot be reached, and the assertion after it
        // reports that.
        for (int i = 0; i < 60 && QApplication::focusWidget() != control; ++i)
            QTest::keyClick(window->windowHandle(), Qt::Key_Tab);
        ASSERT_EQ(QApplication::focusWidget(), control) << "reached by Tab";
        // The focus is checked after each key and not only at the end. Otherwise a move by Right
        // that Left undoes would go unnoticed.
        for (Qt::Key key : {Qt::Key_Right, Qt::Key_Down, Qt::Key_Left, Qt::Key_Up}) {
            QTest::keyClick(window->windowHandle(), key);
            EXPECT_EQ(QApplication::focusWidget(), control) << "key " << int(key);
        }
        EXPECT_TRUE(waitUntil([&] { return uitest::ringedControl(*window) == control; }));
    }
}

// ---------------------------------------------------------------- trusting

TEST_F(AutoTabTest, TickingASourceFollowsItsKindTheModeAndTheAnswer) {
    enum class Hook { missing, installed };
    struct Case {
        const char* name;
        const char* key;
        bool autoOn;
        Hook hook;
        bool untick;                     // untick a trusted source instead of ticking it
        // No value means that no alert may appear at all, and that is checked as strictly as the
        // alert itself.
        std::optional<const char*> answer;  // the connect confirmation's answer, when one is expected
        bool scriptMissing;
        bool trustedAfter;
        bool installedAfter;
        const char* noteAfter;  // "" for the note left standing
        int changesAfter;
        bool consentAfter;
    };
    const std::string trust =
        "Connected Claude. Close any open session for that source, reopen it, then trust the Tovrel hooks if it "
        "asks. The hook path should live under ~/.tovrel/bin/.";
    const std::string failed =
        "Could not connect Claude: Could not locate the bundled tovrel-source-hook.sh to install. Try Connect again.";
    // A confirmation appears in one situation only: Auto on, a built-in AI tool, hooks missing.
    // Consent is recorded once the user says Connect and stays even when the installation then
    // fails, although trust is not given and the owner is not told. With the hook entries already
    // present nobody is asked, so no consent is recorded, but the note on trusting the hooks still
    // appears, also with Auto off. Unticking leaves the installed entries where they are.
    const Case cases[] = {
        {"Auto, missing hooks, Connect", "Claude", true, Hook::missing, false, "Connect", false, true, true, trust.c_str(), 1, true},
        {"Auto, missing hooks, Cancel", "Claude", true, Hook::missing, false, "Cancel", false, false, false, "", 0, false},
        {"Auto, install fails", "Claude", true, Hook::missing, false, "Connect", true, false, false, failed.c_str(), 0, true},
        {"Auto, healthy hooks", "Claude", true, Hook::installed, false, std::nullopt, false, true, true, trust.c_str(), 1, false},
        {"Auto off, missing hooks", "Claude", false, Hook::missing, false, std::nullopt, false, true, false, "", 1, false},
        {"Auto off, entries installed", "Claude", false, Hook::installed, false, std::nullopt, false, true, true, trust.c_str(), 1, false},
        {"Auto, observed", "Ollama", true, Hook::missing, false, std::nullopt, false, true, false, "", 1, false},
        {"Auto off, observed", "Ollama", false, Hook::missing, false, std::nullopt, false, true, false, "", 1, false},
        {"untick a connected tool", "Claude", true, Hook::installed, true, std::nullopt, false, false, true, "", 1, false},
    };
    SourceProvisioner::ensureProvisioned();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes both stored values instead of setting them to false, so each case begins as if
        // the user had never been asked. The Connect of an earlier case would otherwise still
        // count as consent.
        Settings::d().remove("tovrel.reportedHookConsentKnown");
        Settings::d().remove("tovrel.reportedHookConnectionAllowed");
        Settings::setEnabledSources(c.untick ? std::set<std::string>{c.key} : std::set<std::string>{});
        Settings::setAutoSourceEnabled(c.autoOn);
        Files::removeItem(home(".claude"));
        // Takes away the tool's configuration and the installed scripts together, so a case with
        // missing hooks has no remains of either. The bundled script is written again because the
        // failing case removes it.
        Files::removeItem(home(".tovrel/bin"));
        Files::writeAtomically(bundledScript(), kStandInScript, 0755);
        if (c.hook == Hook::installed) Hooks::installHooks("Claude");
        // Comes after the hooks are installed, since the installation needs this script.
        if (c.scriptMissing) removeBundledScript();
        showAuto();
        setNote("earlier note");
        changes = 0;
        const size_t alertsBefore = alerts.shown().size();
        if (c.answer) alerts.answer(*c.answer);

        box(c.key)->click();

        // The record of alerts grows over all the cases, so the number is compared with the one
        // taken just before the click.
        ASSERT_EQ(alerts.shown().size(), alertsBefore + (c.answer ? 1 : 0));
        if (c.answer) {
            const auto& shown = alerts.shown().back();
            EXPECT_EQ(shown.style, ui::AlertStyle::informational);
            EXPECT_EQ(shown.messageText, "Connect Claude?");
            EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Connect", "Cancel"}));
            EXPECT_EQ(shown.informativeText,
                      "Tovrel needs to add its own hook entries before Auto can trust this source. Existing config is "
                      "preserved, and cleanup removes only Tovrel entries.\n\nAfter connecting, close any open "
                      "session for Claude, reopen it, then trust the Tovrel hooks if it asks. Several hook events can "
                      "point to one Tovrel wrapper; that is expected.");
        }
        EXPECT_EQ(Settings::isSourceEnabled(c.key), c.trustedAfter);
        // Looked up again and not kept from before the click, because the rebuild has replaced the
        // box.
        EXPECT_EQ(box(c.key)->isChecked(), c.trustedAfter) << "the rebuilt row shows the trust";
        // Asks about Claude in all cases, also when Ollama is ticked. Trusting an observed source
        // must not install hooks for another tool.
        EXPECT_EQ(Hooks::isHookInstalled("Claude"), c.installedAfter);
        EXPECT_EQ(note(), *c.noteAfter ? c.noteAfter : "earlier note");
        EXPECT_EQ(changes, c.changesAfter);
        EXPECT_EQ(Settings::reportedHookConsentKnown(), c.consentAfter);
        if (c.consentAfter) {
            EXPECT_TRUE(Settings::reportedHookConnectionAllowed());
        }
    }
}

TEST_F(AutoTabTest, TickingARowWhoseSourceWentTrustsTheKeyQuietly) {
    recipe("gone", "gone", "Gone", "reported");
    recipe("kept", "kept", "Kept", "file");
    Settings::setAutoSourceEnabled(true);
    showAuto();
    // The row is still on screen while its recipe is deleted below, and no rebuild comes in
    // between. This is the state a user meets when a source's folder disappears with the window
    // open.
    QCheckBox* stale = box("gone");
    Files::removeItem(home(".tovrel/sources/gone"));
    setNote("earlier note");
    stale->click();
    // Trust is stored under the key alone and does not need a recipe. With the recipe gone the
    // source gets neither a connect question nor a note, although Auto is on and the recipe had
    // said "reported".
    EXPECT_TRUE(Settings::isSourceEnabled("gone"));
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_EQ(note(), "earlier note");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(box("gone"), nullptr) << "the rebuild dropped the row";
}

// ---------------------------------------------------------------- connecting

TEST_F(AutoTabTest, ConnectInstallsTheHooksWithoutAskingAndLeavesTrustAlone) {
    SourceProvisioner::ensureProvisioned();
    Settings::setAutoSourceEnabled(true);
    showAuto();
    ASSERT_EQ(status("Claude"), "Needs connection");

    // Without the application's hook script the installation fails: nothing else changes.
    removeBundledScript();
    // Kept across the failed attempt on purpose. Finding the very same object afterwards proves
    // that the list was not rebuilt, and it is then clicked a second time.
    QPushButton* connect = connectButton("claude-code-cli");
    click(connect);
    EXPECT_EQ(note(),
              "Could not connect Claude: Could not locate the bundled tovrel-source-hook.sh to install. Try Connect again.");
    EXPECT_EQ(connectButton("claude-code-cli"), connect) << "the list was not rebuilt";
    EXPECT_EQ(changes, 0);

    Files::writeAtomically(bundledScript(), kStandInScript, 0755);
    click(connect);
    EXPECT_TRUE(alerts.shown().empty());
    EXPECT_TRUE(Hooks::isHookHealthy("Claude"));
    EXPECT_TRUE(Settings::reportedHookConsentKnown());
    EXPECT_TRUE(Settings::reportedHookConnectionAllowed());
    // Connecting and trusting are separate steps. The row goes from "Needs connection" to
    // "Available", which is the status of an untrusted tool with healthy hooks while Auto is on.
    EXPECT_FALSE(Settings::isSourceEnabled("Claude"));
    EXPECT_EQ(status("Claude"), "Available");
    EXPECT_EQ(connectButton("claude-code-cli"), nullptr);
    // Compared with the text the window itself makes for this source. The exact wording is spelled
    // out in the test of ticking a source.
    EXPECT_EQ(note(), SettingsWindow::trustNote({"Claude", "Claude", "reported", "reported", "claude-code-cli"}));
    EXPECT_EQ(changes, 1);
}

// ---------------------------------------------------------------- deleting

TEST_F(AutoTabTest, DeleteAsksByKindAndRemovesOnlyTheProgramsSetup) {
    struct Case {
        const char* name;
        const char* key;
        const char* slug;
        const char* answer;
        std::vector<std::string> buttons;
        const char* informative;
        const char* noteAfter;  // "" for the note left standing
        bool gone;
        bool markedDeleted;
        // No value skips the check, for the cases that are not about Claude.
        std::optional<bool> entriesAfter;  // Claude's hook entries in its settings
        bool wrapperSilenced;
    };
    const char* observedText = "This removes its Tovrel setup and disables it. It will not delete the app or tool itself.";
    const char* userText =
        "Disable removes the Tovrel source and replaces the standard Tovrel wrapper with a no-op when possible. It "
        "will not edit the tool's own config, apps, models, projects, logs, or unrelated settings.";
    const char* managedText =
        "Disable removes the Tovrel source and leaves tool config alone. Clean Up Hooks also removes Tovrel entries "
        "from the tool config. Neither deletes apps, models, projects, logs, or unrelated config.";
    // The set of buttons tells the kinds apart: an observed source is deleted, a reported source
    // of the user's own can be disabled, and only a built-in AI tool also offers to clean up its
    // hooks.
    const std::vector<std::string> two{"Delete", "Cancel"}, disable{"Disable", "Cancel"},
        three{"Disable", "Clean Up Hooks", "Cancel"};
    // Disable and Clean Up Hooks both silence the wrapper and remove the source; they differ in
    // the tool's own settings, where Disable leaves the hook entries and Clean Up Hooks removes
    // them. "mytool" goes without a deleted mark, because that mark serves to keep built-ins from
    // being written again. Cancel leaves everything as it was, down to the note.
    const Case cases[] = {
        {"observed, Delete", "Ollama", "ollama", "Delete", two, observedText, "Disabled Ollama in Activity Sources.", true,
         true, std::nullopt, false},
        {"observed, Cancel", "Ollama", "ollama", "Cancel", two, observedText, "", false, false, std::nullopt, false},
        {"user reported, Disable", "mytool", "mytool", "Disable", disable, userText,
         "Disabled mytool in Activity Sources.", true, false, std::nullopt, true},
        {"managed, Cancel", "Claude", "claude-code-cli", "Cancel", three, managedText, "", false, false, true, false},
        {"managed, Disable", "Claude", "claude-code-cli", "Disable", three, managedText,
         "Disabled Claude in Activity Sources.", true, true, true, true},
        {"managed, Clean Up Hooks", "Claude", "claude-code-cli", "Clean Up Hooks", three, managedText,
         "Deleted Claude and cleaned up Tovrel hook entries.", true, true, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case restores what the one before may have removed. The marks have to be cleared
        // before provisioning, or a built-in deleted earlier would stay away.
        Settings::setDeletedSources({});
        SourceProvisioner::ensureProvisioned();
        recipe("mytool", "mytool", "mytool", "reported");
        Settings::setAutoSourceEnabled(true);
        Settings::setEnabledSources({c.key});
        Hooks::installHooks("Claude");
        const std::string wrapper = ".tovrel/bin/" + Hooks::wrapperName(c.slug);
        // Nothing else in this test writes a wrapper for "mytool", so one is planted. Its text
        // differs from the no-op text, which makes the replacement visible.
        Files::writeAtomically(home(".tovrel/bin/" + Hooks::wrapperName("mytool")), "#!/bin/sh\nexec true\n", 0755);
        // Ollama has no wrapper, so this is empty for it and the comparison at the end is skipped.
        // For Claude with Cancel it proves that the wrapper is unchanged.
        const std::string wrapperBefore = read(wrapper);
        showAuto();
        setNote("earlier note");
        changes = 0;
        const size_t alertsBefore = alerts.shown().size();
        alerts.answer(c.answer);

        click(deleteButton(c.slug));

        ASSERT_EQ(alerts.shown().size(), alertsBefore + 1);
        const auto& shown = alerts.shown().back();
        EXPECT_EQ(shown.style, ui::AlertStyle::warning);
        EXPECT_EQ(shown.messageText, "Delete " + std::string(c.key) + "?");
        EXPECT_EQ(shown.informativeText, c.informative);
        EXPECT_EQ(shown.buttons, c.buttons);
        EXPECT_EQ(note(), *c.noteAfter ? c.noteAfter : "earlier note");
        EXPECT_EQ(exists(".tovrel/sources/" + std::string(c.slug)), !c.gone);
        // The button is gone exactly when the source is; after Cancel it must still be found.
        EXPECT_EQ(deleteButton(c.slug) == nullptr, c.gone) << "the list shows what is on disk";
        EXPECT_EQ(Settings::isSourceEnabled(c.key), !c.gone);
        EXPECT_EQ(Settings::isSourceDeleted(c.key), c.markedDeleted);
        EXPECT_EQ(changes, c.gone ? 1 : 0);
        if (c.entriesAfter) {
            EXPECT_EQ(Hooks::isHookInstalled("Claude"), *c.entriesAfter);
        }
        if (c.wrapperSilenced) {
            EXPECT_EQ(read(wrapper), Hooks::noopWrapperText);
        } else if (!wrapperBefore.empty()) {
            EXPECT_EQ(read(wrapper), wrapperBefore);
        }
    }
    // A deleted built-in stays away after Refresh and is back, untrusted, after Restore Defaults.
    clickButton("refreshSourceList");
    EXPECT_EQ(deleteButton("claude-code-cli"), nullptr);
    EXPECT_FALSE(exists(".tovrel/sources/claude-code-cli"));
    clickButton("restoreDefaultSources");
    EXPECT_NE(deleteButton("claude-code-cli"), nullptr);
    EXPECT_FALSE(Settings::isSourceDeleted("Claude"));
    EXPECT_FALSE(box("Claude")->isChecked());
}

TEST_F(AutoTabTest, DeleteRefusesFoldersOutsideTheSourcesFolderAndShowsTheError) {
    SourceProvisioner::ensureProvisioned();
    Files::createDirectories(home("outside"));
    Files::writeAtomically(home("outside/keep"), "user data");
    // A link placed inside the sources folder that leads outside it. A path through it looks
    // harmless as text, so the refusal has to take the link into account.
    ASSERT_EQ(::symlink(home("outside").c_str(), home(".tovrel/sources/linked").c_str()), 0);
    showAuto();
    // Seen from ~/.tovrel/sources, an empty slug and "." both name that folder itself, which would
    // take all the recipes with it. "../../outside" climbs two levels and names ~/outside. All
    // four slugs must end in this same message.
    const std::string refusal = "Could not delete Evil: Refusing to delete outside ~/.tovrel/sources.";
    // The sources folder itself, a slug that climbs out, and one that passes through a link.
    for (const char* slug : {"", ".", "../../outside", "linked/inner"}) {
        SCOPED_TRACE(slug);
        // The entry is planted anew in each round because the rebuild after a refusal drops it.
        // The last value is the slug under test.
        SourceListTestAccess::targets(w)["evil"] = {"Evil", "Evil", "file", "file", slug};
        QPushButton* button = deleteButton("ollama");
        // Borrows Ollama's button and points it at the planted entry, so the click takes the same
        // path as a user's. Ollama's own folder is checked below, as it must not be deleted in
        // place of the refused one.
        button->setProperty("identifier", "evil");
        alerts.answer("Delete");
        changes = 0;
        button->click();
        EXPECT_EQ(note(), refusal);
        EXPECT_EQ(changes, 0);
        EXPECT_EQ(read("outside/keep"), "user data");
        EXPECT_TRUE(exists(".tovrel/sources/ollama"));
        EXPECT_EQ(SourceListTestAccess::targets(w).count("evil"), 0u) << "the list was rebuilt from disk";
    }
}

// While it lives, no file of this process may grow past `bytes`: a write beyond fails (EFBIG)
// instead of raising SIGXFSZ. Tests run as root, so permissions cannot make a write fail.
class FileSizeLimit {
public:
    // Reads the old limits first, because the new limit reuses their hard value and the destructor
    // needs them. Only the soft limit is lowered, so the old one can be set again later without
    // special rights.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Set before the limit is lowered. With the default action the first write that is too
        // long would end the whole test process.
        oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, old_.rlim_max};
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Undoes the two steps in reverse: the limit is lifted before the old handler returns, so the
    // low limit is never in force together with the default action.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    sighandler_t oldHandler_ = SIG_DFL;
};

TEST_F(AutoTabTest, ADeleteThatStopsPartWayStillShowsWhatIsNowTrue) {
    SourceProvisioner::ensureProvisioned();
    Settings::setAutoSourceEnabled(true);
    Settings::setSource("Claude", true);
    Files::createDirectories(home(".claude"));
    // The long theme alone makes the file 413 bytes: 11 before the text, 400 for it and 2 after.
    // Removing the hook entries keeps the theme, so any rewrite exceeds the limit of 100 bytes
    // used below.
    Files::writeAtomically(home(".claude/settings.json"), R"({"theme": ")" + std::string(400, 'x') + R"("})");
    Hooks::installHooks("Claude");
    showAuto();
    // The row must start out healthy, or the orange dot at the end would prove nothing.
    ASSERT_EQ(rowControl<Label>("hookDot.Claude")->textColor().name(), "systemGreen");
    alerts.answer("Clean Up Hooks");
    {
        // The clean-up silences the short wrapper, then cannot rewrite Claude's settings.
        FileSizeLimit limit(100);
        // The limit covers the click and nothing more. The files read and the results reported
        // afterwards are not affected by it.
        click(deleteButton("claude-code-cli"));
    }
    // Only the beginning is compared, because the rest is the text of the underlying write error.
    EXPECT_TRUE(note().starts_with("Could not delete Claude: ")) << note();
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(Hooks::isHookInstalled("Claude"));
    EXPECT_EQ(read(".tovrel/bin/" + Hooks::wrapperName("claude-code-cli")), Hooks::noopWrapperText);
    // The source stays trusted and listed because the deletion did not finish. Only the step
    // already done, the silenced wrapper, remains.
    EXPECT_TRUE(Settings::isSourceEnabled("Claude"));
    // The rebuilt row shows the silenced wrapper: the hooks need repair.
    EXPECT_EQ(rowControl<Label>("hookDot.Claude")->textColor().name(), "systemOrange");
    EXPECT_NE(connectButton("claude-code-cli"), nullptr);
}

// ---------------------------------------------------------------- refresh and restore

TEST_F(AutoTabTest, RefreshShowsNewRecipesAndRestoreBringsBuiltInsBackUntrusted) {
    SourceProvisioner::ensureProvisioned();
    // "mine" is trusted before it has a recipe. Trust hangs on the key, so the row appears already
    // ticked as soon as Refresh finds the recipe.
    Settings::setEnabledSources({"Claude", "Ollama", "mine"});
    // The mark and the missing folder together make up a deleted built-in. With the folder gone
    // but no mark, Refresh could write the recipe again and the check below would mean nothing.
    Settings::setSourceDeleted("LM Studio", true);
    Files::removeItem(home(".tovrel/sources/lm-studio"));
    showAuto();
    EXPECT_EQ(box("mine"), nullptr);

    recipe("mine", "mine", "Mine", "file");
    EXPECT_EQ(box("mine"), nullptr) << "nothing shows before Refresh";
    clickButton("refreshSourceList");
    EXPECT_EQ(note(), "Activity Sources refreshed.");
    EXPECT_EQ(changes, 1);
    ASSERT_NE(box("mine"), nullptr);
    EXPECT_TRUE(box("mine")->isChecked());
    EXPECT_EQ(box("LM Studio"), nullptr) << "a deleted built-in is not written again";

    clickButton("restoreDefaultSources");
    EXPECT_TRUE(alerts.shown().empty()) << "no confirmation";
    EXPECT_EQ(note(), "Default sources restored.");
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(exists(".tovrel/sources/lm-studio/source.json"));
    // Restore Defaults takes trust from the built-ins that were never deleted as well, here Claude
    // and Ollama. The user's own "mine" keeps its trust, as checked after the loop.
    for (const char* key : {"Claude", "Ollama", "LM Studio"}) {
        ASSERT_NE(box(key), nullptr) << key;
        EXPECT_FALSE(box(key)->isChecked()) << key;
        EXPECT_FALSE(Settings::isSourceEnabled(key)) << key;
    }
    EXPECT_TRUE(Settings::isSourceEnabled("mine"));
    EXPECT_TRUE(box("mine")->isChecked());
}

// ---------------------------------------------------------------- the grace period

TEST_F(AutoTabTest, AnAbsentGracePeriodShowsFiveMinutesWithoutWritingAndAChoiceIsStored) {
    Settings::setAutoSourceEnabled(true);
    showAuto();
    auto* popup = find<QComboBox>(w.window(), "autoGracePopup");
    EXPECT_EQ(windowkit::selectedTag(*popup), 300);
    // Asks for the stored value itself and not for autoGraceSecs(), which gives a number and so
    // could not show whether anything was saved.
    EXPECT_FALSE(Settings::d().object("tovrel.autoGraceSecs").has_value()) << "nothing to snap, nothing written";
    EXPECT_EQ(changes, 0);
    popup->setCurrentIndex(3);
    // Setting the index from code does not emit `activated`, which Qt keeps for a choice by the
    // user, so it is emitted by hand. Entry 3 stands for 3600 seconds.
    emit popup->activated(3);
    EXPECT_EQ(Settings::autoGraceSecs(), 3600);
    EXPECT_EQ(changes, 1);
}

// ---------------------------------------------------------------- Add Source and the prompt

TEST_F(AutoTabTest, TheSetupPromptIsFixedPlainText) {
    const std::string& prompt = SettingsWindow::sourceSetupPrompt();
    std::vector<std::string> lines;
    std::istringstream in(prompt);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // A last line without a line break is counted too, so 120 lines mean 119 line breaks. The
    // check below makes sure that the text does not end with one.
    EXPECT_EQ(lines.size(), 120u);
    EXPECT_NE(prompt.back(), '\n');
    // Only printable ASCII and line breaks pass, so tabs, carriage returns and typographic quotes
    // all fail. The byte is taken as unsigned, since a byte from 0x80 up could otherwise be
    // negative and would be reported as such.
    for (unsigned char ch : prompt) ASSERT_TRUE(ch == '\n' || (ch >= 0x20 && ch < 0x7f)) << "byte " << int(ch);
    EXPECT_EQ(lines.front(), "You are setting up one Tovrel Activity Source for one local tool or app surface on this Mac.");
    EXPECT_TRUE(prompt.ends_with("parent-scoped child-process tracking."));

    // The result block follows its introduction line directly, and the closing paragraphs follow it.
    const std::vector<std::string> result{
        "Return exactly this structure and no extra prose:",
        "TOVREL_ACTIVITY_SOURCE_RESULT",
        "status: ready | needs_user_test | no_source",
        "source_method: reported | file | logPattern | socket | process | needs_user_test | no_source",
        "surface:", "reported_activity_plan:", "- tool_hook_config_path:", "- tool_events:", "- tovrel_actions:",
        "- hook_commands:", "- notes:", "candidate_tests:", "- file:", "- logPattern:", "- socket:", "- process:",
        "observed_source:", "```json", "{",
        "  \"schema\": \"app.gettovrel.activity-source.v1\",", "  \"name\": \"Tool Name\",",
        "  \"displayName\": \"Tool Name\",", "  \"type\": \"file\",", "  \"path\": \"~/path/to/file-or-glob\",",
        "  \"freshSecs\": 45", "}", "```", "evidence:", "- idle:", "- active:", "why_this_means_local_work:",
        "false_positives:", "false_negatives:", "user_instruction:"};
    auto at = std::find(lines.begin(), lines.end(), result.front());
    ASSERT_NE(at, lines.end());
    // 34 lines of the block and 3 closing paragraphs, 37 in all, up to the end of the prompt. As
    // an assertion it also keeps the fixed positions 34 to 36 below within the vector.
    ASSERT_EQ(std::distance(at, lines.end()), 37);
    EXPECT_EQ(std::vector<std::string>(at, at + 34), result);
    EXPECT_TRUE(at[34].starts_with("If source_method is reported")) << at[34];
    EXPECT_TRUE(at[35].starts_with("For Codex CLI / IDE")) << at[35];
    EXPECT_TRUE(at[36].starts_with("If no supported source is strong enough")) << at[36];

    // Headings, each followed by its bullets, and the lines a tool or the hook script relies on.
    struct Section {
        const char* heading;
        size_t items;
    };
    const Section sections[] = {{"Talking style:", 3},          {"User-guided setup protocol:", 10},
                                {"Tovrel source model:", 11},   {"Codex CLI / IDE special case:", 6},
                                {"Cursor special case:", 6},    {"Good signals mean active local work:", 6},
                                {"Bad signals:", 5},            {"Workflow:", 8}};
    for (const Section& s : sections) {
        auto h = std::find(lines.begin(), lines.end(), s.heading);
        ASSERT_NE(h, lines.end()) << s.heading;
        ASSERT_LT(size_t(std::distance(h, lines.end())), lines.size());
        for (size_t i = 1; i <= s.items; ++i) EXPECT_FALSE(h[i].empty()) << s.heading << " item " << i;
        EXPECT_TRUE(h[s.items + 1].empty()) << s.heading << " has more items than " << s.items;
    }
    for (const char* line : {
             "- Source recipe: ~/.tovrel/sources/<source-slug>/source.json",
             "- Live receipts: ~/.tovrel/sources/<source-slug>/active/",
             "- Fallback observed types are exactly: file, logPattern, socket, process.",
             "- Do not invent other type values.",
             "- Map Codex events: SessionStart -> waiting, UserPromptSubmit -> turn-start, PreToolUse -> tool-begin, "
             "PostToolUse -> tool-end, SubagentStart -> active, SubagentStop -> active, PreCompact -> active, "
             "PostCompact -> active, PermissionRequest -> waiting, Stop -> stop.",
             "- Map Cursor events: sessionStart -> waiting, beforeSubmitPrompt -> turn-start, preToolUse -> tool-begin, "
             "postToolUse -> tool-end, postToolUseFailure -> tool-end, subagentStart -> active, subagentStop -> active, "
             "afterAgentThought -> active, afterAgentResponse -> waiting, stop -> stop, sessionEnd -> stop.",
             "- Easy mode: plain user steps, almost no implementation detail.",
             "- Normal mode: short explanations with the concrete checks and files you are using.",
             "- Developer mode: include commands, paths, config details, and tradeoffs.",
         })
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line;
    EXPECT_NE(prompt.find("\"Which local app or tool should I connect, and should I use Easy, Normal, or Developer "
                          "mode?\""),
              std::string::npos);
    // The built-in identities the prompt hands out are the ones the hook repair and Delete use.
    for (const char* key : {"Codex", "Cursor"}) {
        // Slug, wrapper name and configuration path are taken from the installer's table and
        // looked for in the prompt. If the table changes and the prompt does not, sources set up
        // by following the prompt would no longer match what repair and Delete look for, and this
        // test fails.
        const BundledSource* row = Hooks::reportedSource(key);
        ASSERT_NE(row, nullptr);
        EXPECT_NE(prompt.find("TOVREL_SOURCE_SLUG=\"" + row->slug + "\""), std::string::npos) << key;
        EXPECT_NE(prompt.find("~/.tovrel/bin/" + Hooks::wrapperName(row->slug)), std::string::npos) << key;
        EXPECT_NE(prompt.find("~/" + *row->configPath), std::string::npos) << key;
    }
}

TEST_F(AutoTabTest, AddSourceCopiesThePromptAndRefreshesTheHookWriter) {
    showAuto();
    auto& pasteboard = ui::Pasteboard::general();
    // Queues the answer and then clicks, in that order, because the alert is answered while the
    // click is still being handled.
    const auto addSource = [&](const char* answer) {
        alerts.answer(answer);
        clickButton("addTrustedSource");
    };

    // Cancel changes nothing, not even the note or the pasteboard.
    pasteboard.clearContents();
    // A known text of the user's, so that an overwritten pasteboard can be told from one left
    // alone.
    pasteboard.setString("what the user had");
    setNote("earlier note");
    addSource("Cancel");
    ASSERT_EQ(alerts.shown().size(), 1u);
    // Refers to the newest entry of the record and is read only before the next addSource(), which
    // adds another.
    const auto& shown = alerts.shown().back();
    EXPECT_EQ(shown.style, ui::AlertStyle::informational);
    EXPECT_EQ(shown.messageText, "Add Trusted Source");
    EXPECT_EQ(shown.buttons, (std::vector<std::string>{"Copy Prompt", "Open Folder", "Cancel"}));
    EXPECT_EQ(shown.informativeText,
              "Use this when Auto should watch a local app or tool.\n\n1. Copy the setup prompt.\n2. Open a fresh AI "
              "assistant session (Claude, ChatGPT, or a coding agent).\n3. Paste the prompt and follow its steps.\n4. "
              "Come back here, click Refresh, tick the new source, then set Mode to Auto.\n\nDuck tip: best sources "
              "prove real work. App-open sources are okay if that is what you want.");
    EXPECT_EQ(note(), "earlier note");
    EXPECT_EQ(pasteboard.stringForType(), "what the user had");

    // The application's hook script is missing: the prompt is copied all the same.
    removeBundledScript();
    addSource("Copy Prompt");
    EXPECT_EQ(pasteboard.stringForType(), SettingsWindow::sourceSetupPrompt());
    // One note reports both results. The missing script spoils only the second half, and the
    // prompt is on the pasteboard regardless.
    EXPECT_EQ(note(),
              "Setup prompt copied. Could not refresh hook writer: Could not locate the bundled tovrel-source-hook.sh "
              "to install.");
    EXPECT_FALSE(exists(".tovrel/bin/tovrel-source-hook.sh"));

    // With it, ~/.tovrel/bin is made and an older script replaced by an executable copy.
    Files::writeAtomically(bundledScript(), kStandInScript, 0755);
    // Emptied so that the text found afterwards comes from this click and not from the one before.
    pasteboard.clearContents();
    addSource("Copy Prompt");
    EXPECT_EQ(pasteboard.stringForType(), SettingsWindow::sourceSetupPrompt());
    EXPECT_EQ(note(), "Setup prompt copied. Hook writer is ready.");
    EXPECT_EQ(read(".tovrel/bin/tovrel-source-hook.sh"), kStandInScript);
    // The mask keeps the permission bits and drops the file type, which the mode also carries. The
    // installed script must be executable, because the hooks run it.
    EXPECT_EQ(Files::attributes(home(".tovrel/bin/tovrel-source-hook.sh"))->mode & 0777, 0755u);
    // The older script differs in text and also lacks the executable bit, so the two checks that
    // follow show that both are renewed.
    Files::writeAtomically(home(".tovrel/bin/tovrel-source-hook.sh"), "#!/bin/sh\n# older\n", 0644);
    addSource("Copy Prompt");
    EXPECT_EQ(read(".tovrel/bin/tovrel-source-hook.sh"), kStandInScript);
    EXPECT_EQ(Files::attributes(home(".tovrel/bin/tovrel-source-hook.sh"))->mode & 0777, 0755u);

    EXPECT_EQ(changes, 0) << "neither choice tells the owner";
}

TEST_F(AutoTabTest, OpenFolderProvisionsAndOpensTheProgramsFolder) {
    showAuto();
    // Taken before the click for the comparison at the end. Provisioning adds recipes on disk, but
    // the list on screen must not change by itself.
    const int rows = rowCount();
    // Showing the tab alone creates nothing. So whatever exists under ~/.tovrel further down was
    // made by Open Folder.
    ASSERT_FALSE(exists(".tovrel"));
    alerts.answer("Open Folder");
    clickButton("addTrustedSource");
    EXPECT_EQ(note(), "Opened ~/.tovrel.");
    EXPECT_TRUE(exists(".tovrel/sources/claude-code-cli/source.json"));
    for (const auto& help : SourceProvisioner::helpFiles())
        EXPECT_TRUE(exists(std::string(".tovrel/sources/") + help.name)) << help.name;
    ASSERT_TRUE(waitUntil([&] { return uitest::simmacStatus()["opened"].size() == 1; }));
    EXPECT_EQ(uitest::simmacStatus()["opened"][0]["address"], home(".tovrel"));
    EXPECT_EQ(rowCount(), rows) << "the list waits for Refresh";
    EXPECT_EQ(changes, 0);
}

}  // namespace
