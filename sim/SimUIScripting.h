#pragma once
// The simulated user's requests to choose a row of the application's status menu
// (`simmac click-menu TITLE...`), kept in the session as "menuClicks": [{"id", "path": [text...]}],
// ids counting up. A source calls back once per request made after it was created. Thread safety:
// main thread.

#include "platform/UIScripting.h"
#include "sim/Machine.h"

namespace sim {

class SimUIScripting : public platform::UIScripting {
public:
    std::unique_ptr<platform::EventSource> createMenuClickSource(
        std::function<void(const platform::MenuClick&)> callback) override;

    // Records a request (in its own update). Throws std::runtime_error as Machine::update does.
    static void requestMenuClick(const std::vector<std::string>& path);
    // The requests in the state, oldest first.
    static std::vector<std::pair<long long, platform::MenuClick>> menuClicks(const Json& state);
};

}  // namespace sim
