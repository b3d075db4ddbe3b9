#pragma once
// Requests to work the application's interface from outside its process, as the user would: on
// the Mac the UI scripting of menu extras; here the simulated Mac's `simmac click-menu`. A request
// names a row of the application's status menu by its title, then a row of that row's submenu, and
// so on down.
//
// Failure: createMenuClickSource answers nullptr when no requests can be had. Thread safety: main
// thread.

#include "platform/EventSource.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct MenuClick {
    std::vector<std::string> path;  // titles, from the status menu down
};

class UIScripting {
public:
    virtual ~UIScripting() = default;
    // Calls back once per request made after the source was created, in the order they were made.
    virtual std::unique_ptr<EventSource> createMenuClickSource(std::function<void(const MenuClick&)> callback) = 0;
};

}  // namespace platform
