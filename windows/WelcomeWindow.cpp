#include "windows/WelcomeWindow.h"

#include "engine/Settings.h"
#include "windows/Controls.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

using windowkit::Label;

// The window: tells its owner when it becomes key and when it closes, by any route.
class WelcomeWindow::Frame : public QWidget {
public:
    explicit Frame(WelcomeWindow& owner)
        : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint),
          owner_(owner) {}

protected:
    bool event(QEvent* e) override {
        if (e->type() == QEvent::WindowActivate) owner_.windowDidBecomeKey();
        return QWidget::event(e);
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
}

std::unique_ptr<QWidget> WelcomeWindow::build() {
    auto frame = std::make_unique<Frame>(*this);
    frame->setObjectName("window");
    frame->setWindowTitle("Welcome to Tovrel");
    frame->setFont(windowkit::font(ui::Font::systemFont(0)));
    frame->setFixedSize(width, height);
    auto* root = new QVBoxLayout(frame.get());
    root->setContentsMargins(28, 26, 28, 22);
    root->setSpacing(14);
    auto* title = new Label("Quack.");
    title->setModelFont(ui::Font::systemFont(26, ui::FontWeight::bold));
    root->addWidget(title, 0, Qt::AlignLeft);
    auto* subtitle = new Label("Welcome to Tovrel.");
    subtitle->setModelFont(ui::Font::systemFont(14));
    subtitle->setTextColor(ui::Color::secondaryLabelColor());
    root->addWidget(subtitle, 0, Qt::AlignLeft);
    root->addStretch();
    auto* bottom = new QHBoxLayout;
    bottom->addStretch();
    auto* go = new QPushButton("Let's go");
    go->setObjectName("goButton");
    go->setDefault(true);
    QObject::connect(go, &QPushButton::clicked, go, [this] { getStarted(); });
    bottom->addWidget(go);
    root->addLayout(bottom);
    return frame;
}

void WelcomeWindow::windowDidBecomeKey() {}

void WelcomeWindow::windowWillClose() {
    Settings::setDidOnboard(true);
    if (onDismiss) onDismiss();
}

void WelcomeWindow::getStarted() {
    if (window_) window_->close();
}
