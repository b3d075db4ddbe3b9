#pragma once
// Requests to work the application's interface from outside its process, as the user would: on
// the Mac the UI scripting of menu extras; here the simulated Mac's `simmac click-menu`. A request
// names a row of the application's status menu by its title, then a row of that row's submenu, and
// so on down. Other requests name a control of the application's windows by its objectName (the
// simulated Mac's `simmac click-control` and `simmac read-control`): press it, or tell the text it
// shows; a read is answered through answerControlRead. A menu click is answered through
// answerMenuClick once the application chose the row, or refused it (saying why), so whoever asked
// learns whether it took effect.
//
// Failure: createMenuClickSource answers nullptr when no requests can be had. Thread safety: main
// thread.

#include "platform/EventSource.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

struct MenuClick {
    long long id = 0;               // what the answer names
    std::vector<std::string> path;  // titles, from the status menu down
};

struct ControlRequest {
    enum class Action { click, read };
    long long id = 0;  // what the answer to a read names
    Action action = Action::click;
    std::string objectName;
};

class UIScripting {
public:
    virtual ~UIScripting() = default;
    // Calls back once per request made after the source was created, in the order they were made.
    virtual std::unique_ptr<EventSource> createMenuClickSource(std::function<void(const MenuClick&)> callback) = 0;
    // The same for requests about controls.
    virtual std::unique_ptr<EventSource> createControlRequestSource(
        std::function<void(const ControlRequest&)> callback) = 0;
    // Answers read request `id`: the text shown, or nullopt when no shown control has that name.
    virtual void answerControlRead(long long id, const std::optional<std::string>& text) = 0;
    // Answers menu click `id`: nullopt when its row was chosen (its action follows), else why not.
    virtual void answerMenuClick(long long id, const std::optional<std::string>& refusal) = 0;
};

}  // namespace platform
