#pragma once
// The simulated user's requests to choose a row of the application's status menu
// (`simmac click-menu TITLE...`), kept in the session as "menuClicks": [{"id", "path": [text...],
// "chosen"?, "refusal"?}], ids counting up, where the application answers by adding "chosen" (and
// "refusal", why not, when false) to its entry, and the requests about controls of its windows (`simmac click-control NAME`,
// `simmac read-control NAME`) as "controlRequests": [{"id", "action": "click"|"read", "objectName",
// "found"?, "text"?}], where the application answers a read by adding "found" (and "text" when
// found) to its entry. A source calls back once per request made after it was created. Thread
// safety: main thread.

#include "platform/UIScripting.h"
#include "sim/Machine.h"

namespace sim {

class SimUIScripting : public platform::UIScripting {
public:
    std::unique_ptr<platform::EventSource> createMenuClickSource(
        std::function<void(const platform::MenuClick&)> callback) override;
    std::unique_ptr<platform::EventSource> createControlRequestSource(
        std::function<void(const platform::ControlRequest&)> callback) override;
    void answerControlRead(long long id, const std::optional<std::string>& text) override;
    void answerMenuClick(long long id, const std::optional<std::string>& refusal) override;

    // Records a request (in its own update) and answers its id. Throws std::runtime_error as
    // Machine::update does.
    static long long requestMenuClick(const std::vector<std::string>& path);
    // The answer to menu click `id`: nullopt while unanswered (or no longer kept), else nullopt
    // inside when its row was chosen, or why it was refused.
    static std::optional<std::optional<std::string>> menuClickAnswer(const Json& state, long long id);
    // The requests in the state, oldest first.
    static std::vector<std::pair<long long, platform::MenuClick>> menuClicks(const Json& state);

    // Records a request about a control and answers its id. Throws as requestMenuClick does.
    static long long requestControl(platform::ControlRequest::Action action, const std::string& objectName);
    static std::vector<platform::ControlRequest> controlRequests(const Json& state);
    // The answer to read request `id`: nullopt while unanswered (or no longer kept), else whether a
    // shown control had the name and its text.
    struct ControlText {
        bool found = false;
        std::string text;
    };
    static std::optional<ControlText> controlReadAnswer(const Json& state, long long id);
};

}  // namespace sim
