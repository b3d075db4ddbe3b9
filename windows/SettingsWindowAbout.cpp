// SettingsWindow: the About tab. The duck, with the hidden live-tester button over its left eye; the
// name, tagline and version line; the price line with "Feed Duck" (the tip page) and "Replay welcome";
// and the Updates section, through the update controller.
//
// None of its actions reports an error: an address that does not parse opens nothing, a tester that
// cannot be started is dropped silently, and update checks speak through the updater's own windows.

#include "windows/SettingsWindow.h"

#include "platform/ToolPaths.h"
#include "platform/ui/Application.h"
#include "platform/ui/Workspace.h"
#include "sources/BundleResources.h"
#include "windows/Controls.h"
#include "windows/UpdateController.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>


#ifndef TOVREL_VERSION
#error "the build passes the project's version as TOVREL_VERSION"
#endif
#ifndef TOVREL_WEB_ADDRESS
#error "the build passes the product's web address as TOVREL_WEB_ADDRESS"
#endif
#ifndef TOVREL_TIP_HOST
#error "the build passes the tip page's host as TOVREL_TIP_HOST"
#endif

using windowkit::Label;
using windowkit::qs;

namespace {

constexpr int kDuckSide = 72;
// The eye button: 20 points square, 14 right of the duck's leading edge and 16 below its top, which
// is where the duck's left eye (the viewer's left) is drawn at this size.
constexpr int kEyeSide = 20;
constexpr int kEyeX = 14;
constexpr int kEyeY = 16;

}  // namespace

// ---------------------------------------------------------------- values

platform::Json SettingsWindow::mainBundleInfoDictionary() {
    return platform::Json{{"CFBundleIdentifier", ui::Application::bundleIdentifier},
                          {"CFBundleName", "Tovrel"},
                          {"CFBundleShortVersionString", TOVREL_VERSION}};
}

std::string SettingsWindow::appVersion(const platform::Json& info) {
    if (!info.is_object()) return "?";
    const auto it = info.find("CFBundleShortVersionString");
    return it != info.end() && it->is_string() ? it->get<std::string>() : "?";
}

std::string SettingsWindow::appVersion() { return appVersion(mainBundleInfoDictionary()); }

const char* SettingsWindow::webAddress() { return TOVREL_WEB_ADDRESS; }

std::string SettingsWindow::tipPageText() { return std::string("https://") + TOVREL_TIP_HOST + "/tip"; }

bool SettingsWindow::openWebAddress(const std::string& text) {
    if (!ui::isWellFormedURL(text)) return false;
    return ui::Workspace::shared().openURL(text);
}

std::vector<std::string> SettingsWindow::testerLaunchArguments() {
    const std::string path =
        BundleResources::resourcePath("tovrel", "sh").value_or(platform::ToolPaths::resolve(testerInstallPath));
    return {"-a", "Terminal", path};
}

// ---------------------------------------------------------------- the tab

QWidget* SettingsWindow::buildAboutView() {
    auto [section, stack] = sectionContainer();

    auto* header = new QHBoxLayout;
    header->setSpacing(14);
    header->setAlignment(Qt::AlignTop);

    QLabel* duck = windowkit::aboutDuckView(kDuckSide);
    duck->setObjectName("aboutDuck");

    // On the image, not in the row: it covers the left eye and nothing else of the duck.
    auto* eye = new QPushButton(duck);
    eye->setObjectName("liveTesterEye");
    eye->setFlat(true);
    eye->setAutoDefault(false);
    eye->setFocusPolicy(Qt::NoFocus);
    eye->setStyleSheet("QPushButton { background: transparent; border: none; }");
    eye->setGeometry(kEyeX, kEyeY, kEyeSide, kEyeSide);
    eye->setToolTip(QString::fromUtf8("🔧 Tovrel live tester"));
    eye->setAccessibleName(QString::fromUtf8("Duck's left eye — opens the live tester"));
    QObject::connect(eye, &QPushButton::clicked, eye, [this] { launchTester(); });
    header->addWidget(duck, 0, Qt::AlignTop);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(2);
    auto* title = new Label("Tovrel");
    title->setObjectName("aboutTitle");
    title->setModelFont(ui::Font::systemFont(20, ui::FontWeight::bold));
    titles->addWidget(title, 0, Qt::AlignLeft);
    auto* tagline = new Label("Duck's up, all night baby.");
    tagline->setObjectName("aboutTagline");
    tagline->setModelFont(ui::Font::systemFont(12));
    tagline->setTextColor(ui::Color::secondaryLabelColor());
    titles->addWidget(tagline, 0, Qt::AlignLeft);
    auto* version = new Label("Version " + appVersion() + " · " + webAddress());
    version->setObjectName("aboutVersion");
    version->setModelFont(ui::Font::systemFont(11));
    version->setTextColor(ui::Color::tertiaryLabelColor());
    titles->addWidget(version, 0, Qt::AlignLeft);
    header->addLayout(titles);
    header->addStretch();
    stack->addLayout(header);

    addGap(stack, 18);
    addDesc("Free. Open source. Duck has rent.", stack);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    auto* feed = makePushButton("Feed Duck", "feedDuck");
    QObject::connect(feed, &QPushButton::clicked, feed, [this] { openTipPage(); });
    buttons->addWidget(feed, 0, Qt::AlignVCenter);
    auto* replay = makePushButton("Replay welcome", "replayWelcome");
    QObject::connect(replay, &QPushButton::clicked, replay, [this] { reopenWelcome(); });
    buttons->addWidget(replay, 0, Qt::AlignVCenter);
    buttons->addStretch();
    stack->addLayout(buttons);

    addGap(stack, 18);
    addHeading("Updates", stack);
    autoUpdateCheck = makeCheckbox("Automatic updates", "autoUpdateCheck");
    QObject::connect(autoUpdateCheck, &QCheckBox::clicked, autoUpdateCheck, [this] { autoUpdateToggled(); });
    addLeading(autoUpdateCheck, stack);
    addDesc("Only checks for signed updates. No analytics.", stack);
    auto* check = makePushButton("Check for Updates Now", "checkUpdatesNow");
    QObject::connect(check, &QPushButton::clicked, check, [this] { checkUpdatesNow(); });
    addLeading(check, stack);
    return section;
}

// ---------------------------------------------------------------- actions

void SettingsWindow::launchTester() {
    // Runs of earlier clicks that have ended are reaped here (isRunning reaps); Terminal's `open`
    // returns at once, so at most the last run waits for the next click.
    std::erase_if(testerRuns, [](platform::Process& run) { return !run.isRunning(); });
    try {
        testerRuns.push_back(platform::Process::launch({.path = "/usr/bin/open", .args = testerLaunchArguments()}));
    } catch (const platform::ProcessError&) {
        // Nothing to show: the tester is a developer's aid, and the eye has no place for an error.
    }
}

void SettingsWindow::openTipPage() { (void)openWebAddress(tipPageText()); }

void SettingsWindow::reopenWelcome() {
    if (openWelcome) openWelcome();
}

void SettingsWindow::autoUpdateToggled() {
    UpdateController::shared().setAutomaticChecksEnabledFromUserAction(autoUpdateCheck->isChecked());
}

void SettingsWindow::checkUpdatesNow() { UpdateController::shared().checkForUpdatesNow(); }
