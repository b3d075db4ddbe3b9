/*
 * Carries requests and answers between two sides through two lists in the session state, one for
 * menu clicks and one for window controls. A requester appends an entry under a new id, a source
 * on the application's side hands it to a callback, the answer is written into the same entry, and
 * the requester finds it there by id. The helpers at the top serve both lists and take the list's
 * name. The readers skip malformed entries instead of failing.
 */
#include "sim/SimUIScripting.h"

#include "sim/SessionState.h"
#include "sim/StateEventSource.h"

#include <algorithm>

namespace sim {

namespace {

constexpr const char* key = "menuClicks";
constexpr const char* controlKey = "controlRequests";

// The entries of state[session][list] that carry an integer id.
std::vector<Json> entries(const Json& state, const char* list) {
    std::vector<Json> found;
    if (!state.contains(SessionState::section) || !state[SessionState::section].is_object()) return found;
    // A missing list reads as an empty one; a value of another type is caught by the next check.
    const Json array = state[SessionState::section].value(list, Json::array());
    if (!array.is_array()) return found;
    // Entries without an integer id are left out here, which is why callers can convert
    // entry["id"] without checking it again.
    for (const auto& entry : array)
        if (entry.is_object() && entry.value("id", Json()).is_number_integer()) found.push_back(entry);
    return found;
}

// Takes the highest id, not the id of the last entry: 3, 7, 5 gives 7. An empty list gives 0, so
// the first request becomes 1.
long long lastId(const Json& state, const char* list = key) {
    long long last = 0;
    for (const Json& entry : entries(state, list)) last = std::max(last, entry["id"].get<long long>());
    return last;
}

// Writes the answer into the entry `id` of state[session][list], when it is still kept.
template <typename Write>
void answerEntry(const char* list, long long id, Write write) {
    // An entry that has since been dropped is not an error: the lambda changes nothing. What
    // Machine::update throws reaches the caller.
    Machine::update([&](Json& state) {
        if (!state.contains(SessionState::section) || !state[SessionState::section].is_object()) return;
        Json& session = state[SessionState::section];
        if (!session.contains(list) || !session[list].is_array()) return;
        for (auto& entry : session[list])
            if (entry.is_object() && entry.value("id", Json()) == Json(id)) write(entry);
    });
}

// A source calling `deliver(state, seen)` whenever a request newer than the last one seen appears.
template <typename Deliver>
std::unique_ptr<platform::EventSource> requestSource(const char* list, Deliver deliver) {
    // Requests made before the source existed are not this application's to answer.
    auto seen = std::make_shared<long long>(lastId(Machine::read(), list));
    // The watched value is the highest id, which a new request raises and an answer leaves alone,
    // so answering does not look like a new request. The state is read again on delivery, and one
    // call can hand over several requests.
    return StateEventSource::make([list](const Json& state) { return Json(lastId(state, list)); },
                                  [seen, deliver = std::move(deliver)] { deliver(Machine::read(), *seen); });
}

}  // namespace

std::vector<std::pair<long long, platform::MenuClick>> SimUIScripting::menuClicks(const Json& state) {
    std::vector<std::pair<long long, platform::MenuClick>> clicks;
    for (const Json& entry : entries(state, key)) {
        platform::MenuClick click;
        click.id = entry["id"].get<long long>();
        // A missing path gives a click with an empty path, and titles that are not text are
        // skipped.
        for (const auto& title : entry.value("path", Json::array()))
            if (title.is_string()) click.path.push_back(title.get<std::string>());
        clicks.emplace_back(click.id, std::move(click));
    }
    return clicks;
}

long long SimUIScripting::requestMenuClick(const std::vector<std::string>& path) {
    long long id = 0;
    Machine::update([&](Json& state) {
        // The id is derived from the same state the request is stored in: a highest id of 7 gives
        // 8.
        id = lastId(state) + 1;
        Json titles = Json::array();
        for (const auto& title : path) titles.push_back(title);
        SessionState::record(state, SessionState::section, key, Json{{"id", id}, {"path", titles}});
    });
    return id;
}

// The outer optional says whether there is an answer, the inner one holds the refusal. A click
// that was chosen is therefore a filled outer optional around an empty inner one.
std::optional<std::optional<std::string>> SimUIScripting::menuClickAnswer(const Json& state, long long id) {
    for (const Json& entry : entries(state, key)) {
        // An entry counts as answered once "chosen" is a boolean; until then the search falls
        // through to nullopt.
        if (entry["id"].get<long long>() != id || !entry.value("chosen", Json()).is_boolean()) continue;
        // The inner type is spelled out because a plain std::nullopt here would mean "unanswered".
        if (entry["chosen"].get<bool>()) return std::optional<std::string>();
        const Json& refusal = entry.value("refusal", Json());
        // A refusal recorded without a text still needs a non-empty inner optional, so a fixed
        // word takes its place.
        return std::optional<std::string>(refusal.is_string() ? refusal.get<std::string>() : "refused");
    }
    return std::nullopt;
}

void SimUIScripting::answerMenuClick(long long id, const std::optional<std::string>& refusal) {
    answerEntry(key, id, [&](Json& entry) {
        entry["chosen"] = !refusal.has_value();
        if (refusal) entry["refusal"] = *refusal;
    });
}

std::unique_ptr<platform::EventSource> SimUIScripting::createMenuClickSource(
    std::function<void(const platform::MenuClick&)> callback) {
    return requestSource(key, [callback = std::move(callback)](const Json& state, long long& seen) {
        for (const auto& [id, click] : menuClicks(state)) {
            if (id <= seen) continue;
            // Advanced before the callback, so the request is not delivered again if the callback
            // leads back here. With 5 seen, entries 4, 6 and 7 deliver 6 and then 7.
            seen = id;
            callback(click);
        }
    });
}

std::vector<platform::ControlRequest> SimUIScripting::controlRequests(const Json& state) {
    std::vector<platform::ControlRequest> requests;
    for (const Json& entry : entries(state, controlKey)) {
        const Json& name = entry.value("objectName", Json());
        // A request that names no control cannot be carried out and is left out; its id still
        // counts in lastId().
        if (!name.is_string()) continue;
        platform::ControlRequest request;
        request.id = entry["id"].get<long long>();
        // An action other than "read", or none at all, is taken as a click.
        request.action = entry.value("action", Json()) == "read" ? platform::ControlRequest::Action::read
                                                                  : platform::ControlRequest::Action::click;
        request.objectName = name.get<std::string>();
        requests.push_back(std::move(request));
    }
    return requests;
}

long long SimUIScripting::requestControl(platform::ControlRequest::Action action, const std::string& objectName) {
    long long id = 0;
    Machine::update([&](Json& state) {
        id = lastId(state, controlKey) + 1;
        const char* verb = action == platform::ControlRequest::Action::read ? "read" : "click";
        SessionState::record(state, SessionState::section, controlKey,
                             Json{{"id", id}, {"action", verb}, {"objectName", objectName}});
    });
    return id;
}

// Looks for the "found" flag that answerControlRead() writes. The text stays empty when the entry
// has none, so callers must look at found to tell a missing control from one with empty text.
std::optional<SimUIScripting::ControlText> SimUIScripting::controlReadAnswer(const Json& state, long long id) {
    for (const Json& entry : entries(state, controlKey)) {
        if (entry["id"].get<long long>() != id || !entry.value("found", Json()).is_boolean()) continue;
        ControlText answer{entry["found"].get<bool>(), ""};
        if (entry.value("text", Json()).is_string()) answer.text = entry["text"].get<std::string>();
        return answer;
    }
    return std::nullopt;
}

std::unique_ptr<platform::EventSource> SimUIScripting::createControlRequestSource(
    std::function<void(const platform::ControlRequest&)> callback) {
    return requestSource(controlKey, [callback = std::move(callback)](const Json& state, long long& seen) {
        for (const auto& request : controlRequests(state)) {
            if (request.id <= seen) continue;
            seen = request.id;
            callback(request);
        }
    });
}

void SimUIScripting::answerControlRead(long long id, const std::optional<std::string>& text) {
    answerEntry(controlKey, id, [&](Json& entry) {
        // An empty string is a control that was found with no text; nullopt is a control that was
        // not found.
        entry["found"] = text.has_value();
        if (text) entry["text"] = *text;
    });
}

}  // namespace sim
