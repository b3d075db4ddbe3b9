// The application's side of the requests about controls of its windows (Application.h): a click
// presses a shown button as the user would, a read tells what a shown control shows.

#include "platform/ui/Application.h"

#include "platform/EventSource.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Services.h"
#include "platform/UIScripting.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <exception>
#include <vector>

namespace ui {
namespace {

// The shown widgets of that objectName among the shown top-level windows, of type T, that `accept`
// takes: each window's in the order of its tree, the window itself first.
template <typename T, typename Accept>
std::vector<T*> shownControls(const std::string& objectName, Accept accept) {
    const QString name = QString::fromStdString(objectName);
    std::vector<T*> shown;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        QList<T*> candidates = window->findChildren<T*>(name);
        if (auto* self = qobject_cast<T*>(window); self && window->objectName() == name) candidates.prepend(self);
        for (T* control : candidates)
            if (control->isVisible() && accept(*control)) shown.push_back(control);
    }
    return shown;
}

template <typename T, typename Accept>
T* shownControl(const std::string& objectName, Accept accept) {
    const auto shown = shownControls<T>(objectName, accept);
    return shown.empty() ? nullptr : shown.front();
}

void click(const std::string& objectName) {
    QAbstractButton* button = shownControl<QAbstractButton>(objectName, [](QAbstractButton& b) { return b.isEnabled(); });
    if (!button) {
        platform::logLine("[Tovrel] no button to click: " + objectName);
        return;
    }
    // Pressed from the event loop, as an input event is, not from inside this request's handler.
    QTimer::singleShot(0, button, [button = QPointer<QAbstractButton>(button)] {
        if (button && button->isVisible() && button->isEnabled()) button->click();
    });
}

// Every shown control of the name that shows a text (its "text" property, as labels, buttons and
// the panel's own lines carry it), one line each: controls of one name repeat (the Activity panel's
// cards each have a "title" and a "detail"), and each must be readable.
void read(const platform::ControlRequest& request) {
    const auto controls = shownControls<QWidget>(request.objectName, [](QWidget& w) {
        const QVariant text = w.property("text");
        return text.isValid() && text.canConvert<QString>();
    });
    std::optional<std::string> text;
    for (QWidget* control : controls)
        text = (text ? *text + "\n" : std::string()) + control->property("text").toString().toStdString();
    try {
        platform::Service<platform::UIScripting>::get().answerControlRead(request.id, text);
    } catch (const std::exception& e) {
        platform::logLine(std::string("[Tovrel] could not answer a control read: ") + e.what());
    }
}

}  // namespace

void Application::watchControlRequests() {
    if (controlRequestSource_ || !platform::Service<platform::UIScripting>::installed()) return;
    controlRequestSource_ = platform::Service<platform::UIScripting>::get().createControlRequestSource(
        [](const platform::ControlRequest& request) {
            if (request.action == platform::ControlRequest::Action::read)
                read(request);
            else
                click(request.objectName);
        });
    if (controlRequestSource_)
        controlRequestSourceId_ = platform::RunLoop::main().addDescriptor(
            controlRequestSource_->descriptor(), platform::RunLoopMode::Common,
            [this] { controlRequestSource_->perform(); });
}

}  // namespace ui
