#include "windows/WelcomeWindow.h"

#include "engine/Settings.h"
#include "engine/TovrelHelper.h"
#include "platform/StartAsBuilt.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "windows/Controls.h"
#include "windows/UpdateController.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>


using windowkit::Label;
using Status = TovrelHelper::Status;

namespace {

constexpr int kDuckSide = 72;
// Descriptions wrap at this width, a little inside the column the insets leave.
constexpr int kDescWidth = 380;

// A separator line in the appearance's separator colour.
class Divider : public QWidget {
public:
    Divider() { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(rect(), ui::qt::toQColor(ui::Color::separatorColor(), ui::Application::shared().effectiveAppearance()));
    }
};

QPushButton* pushButton(const char* title, const char* objectName) {
    auto* button = new windowkit::PushButton(title);
    button->setObjectName(objectName);
    // Return belongs to "Let's go", whichever button has the focus.
    button->setAutoDefault(false);
    return button;
}

// A step's row: its button, then its status text in the 11-point font, centred on one line.
QHBoxLayout* statusRow(QPushButton* button, Label* status, const char* statusName) {
    status->setObjectName(statusName);
    status->setModelFont(ui::Font::systemFont(11));
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    row->addWidget(button, 0, Qt::AlignVCenter);
    row->addWidget(status, 0, Qt::AlignVCenter);
    row->addStretch();
    return row;
}

}  // namespace

// The window: tells its owner when it becomes key and when it closes, by any route, and gives Return
// to the default button as the window system does.
class WelcomeWindow::Frame : public QWidget {
public:
    explicit Frame(WelcomeWindow& owner)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
          owner_(owner) {}

    QPushButton* defaultButton = nullptr;

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowActivate) owner_.windowDidBecomeKey();
        return QWidget::event(e);
    }
    void keyPressEvent(QKeyEvent* e) override {
        // Reached when the focused control does not take the key itself (no control here takes Return).
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && defaultButton && defaultButton->isEnabled()) {
            defaultButton->click();
            return;
        }
        QWidget::keyPressEvent(e);
    }
    void closeEvent(QCloseEvent* e) override {
        // Only a window on screen closes: a second close of a hidden window records nothing twice.
        if (isVisible()) owner_.windowWillClose();
        e->accept();
    }

private:
    WelcomeWindow& owner_;
};

WelcomeWindow::WelcomeWindow() = default;
WelcomeWindow::~WelcomeWindow() {
    // The window goes first, while the callbacks its controls reach still exist.
    window_.reset();
}

void WelcomeWindow::show() {
    if (!window_) window_ = build();
    windowkit::presentCentred(*window_);
    syncHelperStatus();
    syncTryState();
}

bool WelcomeWindow::isOpen() const { return window_ && window_->isVisible(); }

QWidget* WelcomeWindow::divider() { return new Divider; }

Label* WelcomeWindow::desc(const char* text) {
    auto* label = new Label(text);
    label->setModelFont(ui::Font::systemFont(11));
    label->setTextColor(ui::Color::secondaryLabelColor());
    label->setWordWrap(true);
    label->setMaximumWidth(kDescWidth);
    return label;
}

std::unique_ptr<QWidget> WelcomeWindow::build() {
    auto frame = std::make_unique<Frame>(*this);
    frame->setObjectName("window");
    frame->setWindowTitle("Welcome to Tovrel");
    frame->setFont(windowkit::font(ui::Font::systemFont(0)));
    frame->setFixedSize(width, height);
    windowkit::closeOnCommandW(*frame);
    auto* root = new QVBoxLayout(frame.get());
    root->setContentsMargins(28, 26, 28, 22);
    root->setSpacing(14);
    auto addRow = [root](QLayout* row) { root->addLayout(row); };
    auto add = [root](QWidget* view) { root->addWidget(view, 0, Qt::AlignLeft); };
    auto addFull = [root](QWidget* view) { root->addWidget(view); };

    // 1. The duck and the greeting.
    auto* header = new QHBoxLayout;
    header->setSpacing(16);
    auto* duck = windowkit::aboutDuckView(kDuckSide);
    duck->setObjectName("welcomeDuck");
    header->addWidget(duck, 0, Qt::AlignVCenter);
    auto* greeting = new QVBoxLayout;
    greeting->setSpacing(2);
    auto* title = new Label("Quack.");
    title->setObjectName("welcomeTitle");
    title->setModelFont(ui::Font::systemFont(26, ui::FontWeight::bold));
    greeting->addWidget(title, 0, Qt::AlignLeft);
    auto* subtitle = new Label("Welcome to Tovrel.");
    subtitle->setModelFont(ui::Font::systemFont(14));
    subtitle->setTextColor(ui::Color::secondaryLabelColor());
    greeting->addWidget(subtitle, 0, Qt::AlignLeft);
    auto* tagline = new Label("Duck's up, all night baby.");
    tagline->setModelFont(ui::Font::systemFont(11));
    tagline->setTextColor(ui::Color::tertiaryLabelColor());
    greeting->addWidget(tagline, 0, Qt::AlignLeft);
    header->addLayout(greeting);
    header->setAlignment(greeting, Qt::AlignVCenter);
    header->addStretch();
    addRow(header);
    addFull(divider());

    // 3-4. Turn the duck on now.
    tryButton = pushButton("Turn Duck on", "tryButton");
    tryStatusLabel = new Label;
    QObject::connect(tryButton, &QPushButton::clicked, tryButton, [this] { tryPressed(); });
    tryStatusLabel->setTextColor(ui::Color::systemGreenColor());
    addRow(statusRow(tryButton, tryStatusLabel, "tryStatusLabel"));
    addFull(desc("One click. Duck holds the Mac awake until you say Off."));
    addFull(divider());

    // 6-7. Launch at login.
    loginCheck = new QCheckBox("Launch Tovrel at login");
    loginCheck->setObjectName("loginCheck");
    loginCheck->setChecked(loginIsEnabled && loginIsEnabled());
    QObject::connect(loginCheck, &QCheckBox::clicked, loginCheck, [this] { loginToggled(); });
    add(loginCheck);
    addFull(desc("Tick this and Duck shows up when you do."));

    // 8-10. The Helper.
    auto* heading = new Label("Battery + lid closed mode");
    heading->setModelFont(ui::Font::systemFont(13, ui::FontWeight::semibold));
    add(heading);
    addFull(desc("Set this up. Battery plus lid closed is the hard case, and the Helper is how Duck handles it. "
             "macOS asks once, then one password prompt."));
    helperButton = pushButton("Set up Helper", "helperButton");
    helperStatusLabel = new Label;
    QObject::connect(helperButton, &QPushButton::clicked, helperButton, [this] { helperPressed(); });
    addRow(statusRow(helperButton, helperStatusLabel, "helperStatusLabel"));
    addFull(divider());

    // 12-13. Update checks.
    updateCheck = new QCheckBox("Automatically check for updates");
    updateCheck->setObjectName("updateCheck");
    updateCheck->setChecked(UpdateController::shared().automaticChecksEnabled());
    QObject::connect(updateCheck, &QCheckBox::clicked, updateCheck, [this] { updateToggled(); });
    add(updateCheck);
    addFull(desc("Tick this for quiet update checks. No ads, no telemetry — just Duck staying fresh."));

    // 14-15. The rest of the height, then "Let's go" at the trailing edge.
    root->addStretch(1);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* go = pushButton("Let's go", "goButton");
    go->setDefault(true);
    QObject::connect(go, &QPushButton::clicked, go, [this] { getStarted(); });
    bottom->addWidget(go);
    addRow(bottom);
    frame->defaultButton = go;
    windowkit::orderFocusAsShown(*frame);
    return frame;
}

// ---------------------------------------------------------------- syncs

HelperPresenter::View WelcomeWindow::helperView() const {
    return HelperPresenter::present(HelperPresenter::read(helperContext ? helperContext() : HelperPresenter::Context{}));
}

void WelcomeWindow::syncHelperStatus() {
    if (!helperButton) return;
    const HelperPresenter::View view = helperView();
    helperButton->setText(windowkit::qs(view.welcomeButton));
    helperButton->setEnabled(view.welcomeButtonEnabled);
    if (view.welcomeLine.empty()) {
        // No text: the label keeps its colour, as a refused registration's red left it.
        helperStatusLabel->clear();
    } else {
        helperStatusLabel->setText(windowkit::qs(view.welcomeLine));
        switch (view.welcomeTone) {
            case HelperPresenter::Tone::green: helperStatusLabel->setTextColor(ui::Color::systemGreenColor()); break;
            case HelperPresenter::Tone::orange: helperStatusLabel->setTextColor(ui::Color::systemOrangeColor()); break;
            case HelperPresenter::Tone::secondary:
                helperStatusLabel->setTextColor(ui::Color::secondaryLabelColor());
                break;
        }
    }
    // Nothing heard yet, or a failure that may be over by now: asked, its answer refreshes the page.
    if (view.which != HelperPresenter::Case::holding && view.which != HelperPresenter::Case::ready &&
        TovrelHelper::shared().status() == Status::enabled && confirmHelper)
        confirmHelper();
}

void WelcomeWindow::syncTryState() {
    if (!tryButton) return;
    const bool engaged = isEngaged && isEngaged();
    tryButton->setText(engaged ? "Duck's up" : "Turn Duck on");
    tryButton->setEnabled(!engaged);
    tryStatusLabel->setText(engaged ? "Check the menu bar." : "");
}

void WelcomeWindow::windowDidBecomeKey() {
    syncHelperStatus();
    syncTryState();
}

void WelcomeWindow::stateChanged() {
    if (isOpen()) windowDidBecomeKey();
}

void WelcomeWindow::windowWillClose() {
    Settings::setDidOnboard(true);
    if (onDismiss) onDismiss();
}

// ---------------------------------------------------------------- actions

void WelcomeWindow::tryPressed() {
    if (turnOn) turnOn();
    syncTryState();
}

void WelcomeWindow::loginToggled() {
    // The box keeps what the user gave it; a failed change is the controller's to log.
    if (loginToggle) loginToggle(loginCheck->isChecked());
}

void WelcomeWindow::updateToggled() {
    UpdateController::shared().setAutomaticChecksEnabledFromUserAction(updateCheck->isChecked());
}

void WelcomeWindow::helperPressed() {
    TovrelHelper& helper = TovrelHelper::shared();
    // The label was the last refresh's: when the registration under it has changed since, the click
    // only shows what is true now.
    const auto action = HelperPresenter::actionOfButton(helperButton->text().toStdString(), helper.status());
    if (action == HelperPresenter::Action::none) {
        syncHelperStatus();
        return;
    }
    switch (action) {
        case HelperPresenter::Action::none:
        case HelperPresenter::Action::uninstall:
            return;  // the button is disabled in this state
        case HelperPresenter::Action::tryAgain:
            if (tryHelperAgain) tryHelperAgain();
            break;
        case HelperPresenter::Action::openLoginItems:
            helper.openLoginItemsPane();
            break;
        case HelperPresenter::Action::setUp:
            try {
                if (helper.registerHelper() == TovrelHelper::Registration::awaitingApproval) helper.openLoginItemsPane();
            } catch (const std::exception&) {
                // The error's own text is not for this page: it points to Settings, whose General tab
                // shows it in full; it stays until the next sync.
                helperStatusLabel->setText("Couldn't set up — try again from Settings.");
                helperStatusLabel->setTextColor(ui::Color::systemRedColor());
                return;
            }
            break;
    }
    syncHelperStatus();
}

void WelcomeWindow::getStarted() {
    if (window_) window_->close();
}
