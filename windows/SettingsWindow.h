#pragma once
// SettingsWindow: the one controller of the Settings window, a window of five tabs (General, Auto,
// Walk, Look, About) chosen from a preference-style toolbar.
//
// The menu controller makes one SettingsWindow, sets its six callbacks and calls show() on every
// Settings request; the window knows nothing of the controller beyond those callbacks. The first
// show() builds the window with all five tabs at once (each tab's builder in its own file:
// SettingsWindowGeneral.cpp, SettingsWindowAuto.cpp, SettingsWindowWalkLook.cpp,
// SettingsWindowAbout.cpp), opens it on the General tab, centred; every show() centres it again,
// brings it to the front, activates the application and re-syncs every control from the
// preferences. Closing (the close button or Command-W) only hides it: a later show() brings back the
// tab last shown, without the Auto tab's note of the last action.
//
// Controls: each control's objectName is its field name below. Only user-action signals are
// connected, so sync() (and every other write from code) fires no action and no onChange; the
// only values sync() stores are snapped ones (a battery level or grace period that is not offered
// becomes the nearest offered choice). A control action that changes a stored setting calls
// onChange afterwards; the mode control calls setMode, the login box loginToggle.
//
// Geometry: every tab is a column 472 points wide inside a 520-point section (insets 24 left and
// right, 22 top and bottom, 8 between rows); the window's height follows the shown tab with its
// top-left corner kept (WindowGeometry.h).
//
// Main thread only. Nothing throws to the caller: the Helper's errors are alerts, the rest cannot
// fail on ordinary input.

#include "engine/HelperPresenter.h"
#include "engine/TovrelHelper.h"
#include "platform/Json.h"
#include "platform/Process.h"
#include "sources/ExternalSourceWatcher.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QPixmap;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;
class QWidget;
struct DuckSkin;

namespace windowkit {
class Label;
class SegmentedControl;
}  // namespace windowkit

class SettingsWindow {
public:
    // The tab identifiers, in toolbar order.
    static constexpr const char* tovrelGeneral = "tovrel.settings.general";
    static constexpr const char* tovrelAdvanced = "tovrel.settings.advanced";  // the Auto tab
    static constexpr const char* tovrelWalk = "tovrel.settings.walk";
    static constexpr const char* tovrelLook = "tovrel.settings.look";
    static constexpr const char* tovrelAbout = "tovrel.settings.about";
    static constexpr const char* toolbarIdentifier = "app.gettovrel.settings";

    struct GraceOption {
        std::string title;
        long long secs;
    };
    static const std::vector<long long>& dontDiePctOptions();
    static const std::vector<GraceOption>& autoGraceOptions();

    // The choice nearest to `value`, ties to the earlier; any integer, however large, snaps to an end
    // of the list. `options` must not be empty.
    static long long snapToNearest(long long value, const std::vector<long long>& options);

    // Tab metrics (points).
    static constexpr int contentWidth = 520;
    static constexpr int insetX = 24;
    static constexpr int insetY = 22;
    static constexpr int rowSpacing = 8;
    // The toolbar strip above the tab, part of the window's content here.
    static constexpr int toolbarHeight = 58;

    SettingsWindow();
    ~SettingsWindow();
    SettingsWindow(const SettingsWindow&) = delete;
    SettingsWindow& operator=(const SettingsWindow&) = delete;

    void show();
    // Built and on screen.
    bool isOpen() const;
    // The window became key: the Auto tab's controls and the Helper row catch up with changes made
    // elsewhere (only once the window is built).
    void windowDidBecomeKey();
    // The owner's state changed (the mode, an engagement, the system's sleep flag, the Helper's
    // answers): while the window is on screen it shows the new state at once, with the same refresh
    // as on becoming key, also under an alert, which keeps the focus and stays the one open.
    void stateChanged();
    // The window is closing (its close button or Command-W): the Auto tab's note is cleared.
    void windowWillClose();
    // Toolbar action: shows that tab (an unknown identifier does nothing).
    void tabSelected(const std::string& identifier);

    // ---------------------------------------------------------------- callbacks (set by the owner)
    std::function<void()> onChange;
    std::function<void(bool)> loginToggle;
    std::function<bool()> loginIsEnabled;
    std::function<void()> openWelcome;
    std::function<void(int)> setMode;
    std::function<int()> currentModeIndex;
    // What the owner knows of the Helper's hold, the engagement and the power source (the Helper's
    // presenter reads the rest itself); without it, the newest command sent is the one that counts.
    std::function<HelperPresenter::Context()> helperContext;
    // The Helper's registration reads enabled and its daemon has not answered this process since,
    // or last failed to: the owner asks it (soon after, not inside the refresh that calls this, and
    // at a pace of its own), and the answer refreshes the window.
    std::function<void()> confirmHelper;
    // The Helper button's "Try Again": the owner registers the daemon again and asks it at once.
    std::function<void()> tryHelperAgain;

    // ---------------------------------------------------------------- for tests and screenshots
    // The window (nullptr until the first show), and the identifier of the tab it shows.
    QWidget* window() const { return window_.get(); }
    std::string shownTab() const;
    // The section view of a tab (nullptr before the build or for an unknown identifier).
    QWidget* sectionView(const std::string& identifier) const;
    // The window's height for a section of that fitting height.
    static int windowHeightFor(int sectionHeight) { return toolbarHeight + sectionHeight; }
    // The fitting height of a section laid out at contentWidth.
    static int fittingHeight(QWidget* section);
    // Whether a resize animation is still running.
    bool isResizing() const;

private:
    class Frame;
    friend class Frame;

    // ---------------------------------------------------------------- frame (SettingsWindow.cpp)
    std::unique_ptr<QWidget> build();
    void showTab(const std::string& identifier);
    void resizeWindow(QWidget* toFit);
    void sync();
    void restyleToolbar();

    // Layout operations for the tab builders.
    std::pair<QWidget*, QVBoxLayout*> sectionContainer();
    static void addGap(QVBoxLayout* in, int height = 8);
    static windowkit::Label* addDesc(const std::string& text, QVBoxLayout* in);
    static void addIndentedPopupRow(const std::string& label, QComboBox* popup, QVBoxLayout* in);
    static windowkit::Label* addHeading(const std::string& text, QVBoxLayout* in, double size = 12);
    static QCheckBox* makeCheckbox(const std::string& title, const char* objectName);
    static QPushButton* makePushButton(const std::string& title, const char* objectName = nullptr);
    // Adds `control` to the column at its natural width, on the leading edge.
    static void addLeading(QWidget* control, QVBoxLayout* in);

    // ---------------------------------------------------------------- General tab (SettingsWindowGeneral.cpp)
    QWidget* buildGeneralView();
    void syncHelper();
    // What the Helper's presenter says now, with the owner's context.
    HelperPresenter::View helperView() const;
    void syncLayersBanner(const HelperPresenter::View& view);
    void presentHelperError(const std::string& title, const std::string& description);
    void modeChanged();
    void screenLockToggled();
    void loginToggled();
    void dontDieToggled();
    void dontDiePopupChanged();
    void helperAction();

    // ---------------------------------------------------------------- Auto tab (SettingsWindowAuto.cpp)
    QWidget* buildAdvancedView();
    void syncSources();
    void rebuildSourceList();
    QWidget* makeSourceRow(const ExternalSourceWatcher::ConfiguredSourceInfo& source, bool autoOn);
    // Writes the summary from `sources`, or from the configured sources read afresh when none given.
    void updateSourceSummary(const std::optional<std::vector<ExternalSourceWatcher::ConfiguredSourceInfo>>& sources =
                                 std::nullopt);
    void autoGraceChanged();

    // Source actions (SettingsWindowSourceActions.cpp). Row controls carry their source in the
    // "identifier" property: the key on a checkbox, the folder slug on "Connect" and "Delete".
    void sourceToggled(QCheckBox* box);
    bool confirmConnectSourceHooks(const ExternalSourceWatcher::ConfiguredSourceInfo& source);
    void connectSourceHooks(QPushButton* button);
    void deleteSource(QPushButton* button);
    void refreshSourceList();
    void restoreDefaultSources();
    void setSourceNote(const std::string& text);
    // "Add Source" and its two choices.
    void addTrustedSource();
    void copySourcePrompt();
    void openSourcesFolder();

public:
    // The status text of a source's row, from whether it is trusted and the current mode and hooks.
    static std::string sourceStatus(const ExternalSourceWatcher::ConfiguredSourceInfo& source, bool enabled);
    // A built-in AI tool whose hook entries the program writes, and they are not healthy now.
    static bool sourceNeedsManagedConnection(const ExternalSourceWatcher::ConfiguredSourceInfo& source);
    // The texts of connecting a managed source's hooks.
    static std::string trustNote(const ExternalSourceWatcher::ConfiguredSourceInfo& source);
    static std::string connectHookMessage(const ExternalSourceWatcher::ConfiguredSourceInfo& source);
    static std::string connectedHookNote(const ExternalSourceWatcher::ConfiguredSourceInfo& source);
    // The setup prompt "Add Source" copies (SettingsWindowSetupPrompt.cpp): 120 ASCII lines, no
    // line feed after the last.
    static const std::string& sourceSetupPrompt();

private:
    // Lets the Auto tab's tests reach rows that no listing on disk can produce (a folder slug that
    // would lead out of the sources folder).
    friend struct SourceListTestAccess;

    // ---------------------------------------------------------------- Walk and Look tabs (SettingsWindowWalkLook.cpp)
    QWidget* buildWalkView();
    QWidget* buildLookView();
    void rebuildSkinPicker();
    void walkToggled();
    void roastChanged();
    void skinChanged();

public:
    // A new square swatch of the skin at `size` points (`scale` pixels per point).
    static QPixmap skinSwatch(const DuckSkin& skin, double size, double scale = 2);

    // ---------------------------------------------------------------- About tab (SettingsWindowAbout.cpp)
    // The version the About tab shows: "CFBundleShortVersionString" of the main bundle's information
    // dictionary (made by the build from the project's version) when it is text, else "?".
    static std::string appVersion();
    static std::string appVersion(const platform::Json& infoDictionary);
    static platform::Json mainBundleInfoDictionary();
    // The product's web address that ends the version line, and the tip page "https://<host>/tip";
    // the address and the host are build settings (TOVREL_WEB_ADDRESS, TOVREL_TIP_HOST).
    static const char* webAddress();
    static std::string tipPageText();
    // Opens `text` in the default browser when it parses as a web address; false, with nothing
    // opened and nothing run, when it does not.
    static bool openWebAddress(const std::string& text);
    // The live tester: the application's resource "tovrel.sh", else the install path below, which
    // the tool-path map sends to the installed resources folder. The arguments of "/usr/bin/open":
    // "-a", "Terminal" and the script's path.
    static constexpr const char* testerInstallPath = "/Applications/Tovrel.app/Contents/Resources/tovrel.sh";
    static std::vector<std::string> testerLaunchArguments();

private:
    QWidget* buildAboutView();
    void launchTester();
    void openTipPage();
    void reopenWelcome();
    void autoUpdateToggled();
    void checkUpdatesNow();
    // The tester's `open` runs not yet reaped: each launch reaps the finished ones, so no run is
    // waited for and none lingers past the next.
    std::vector<platform::Process> testerRuns;

    // ---------------------------------------------------------------- fields
    std::unique_ptr<QWidget> window_;
    const std::vector<std::string> tabIDs;
    std::map<std::string, QWidget*> sectionViews;  // owned by the window's page stack
    QStackedWidget* pages = nullptr;
    std::map<std::string, QToolButton*> tabItems;

    QCheckBox* dontDieCheck = nullptr;
    QComboBox* dontDiePopup = nullptr;
    QCheckBox* roastCheck = nullptr;
    QCheckBox* loginCheck = nullptr;
    QComboBox* skinPopUp = nullptr;
    windowkit::Label* helperStatus = nullptr;
    QPushButton* helperButton = nullptr;
    // What only a terminal can do about the Helper's state, a line of its own; hidden otherwise.
    windowkit::Label* helperTerminal = nullptr;
    QCheckBox* autoUpdateCheck = nullptr;
    QCheckBox* walkCheck = nullptr;
    windowkit::Label* walkHardwareNote = nullptr;
    windowkit::SegmentedControl* modeControl = nullptr;
    windowkit::Label* layersBanner = nullptr;
    QComboBox* autoGracePopup = nullptr;
    QCheckBox* screenLockCheck = nullptr;
    windowkit::Label* sourceSummary = nullptr;
    QWidget* sourceListStack = nullptr;  // its layout is a QVBoxLayout holding the rows
    QScrollArea* sourceListScroll = nullptr;  // the scrolling area around sourceListStack
    windowkit::Label* sourceActionNote = nullptr;
    std::map<std::string, ExternalSourceWatcher::ConfiguredSourceInfo> sourceDeleteTargets;
};
