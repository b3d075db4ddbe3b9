#include "sim/SimUIScripting.h"

#include "sim/SessionState.h"
#include "sim/StateEventSource.h"

#include <algorithm>

namespace sim {

namespace {

constexpr const char* key = "menuClicks";

long long lastId(const Json& state) {
    long long last = 0;
    for (const auto& [id, click] : SimUIScripting::menuClicks(state)) last = std::max(last, id);
    return last;
}

}  // namespace

std::vector<std::pair<long long, platform::MenuClick>> SimUIScripting::menuClicks(const Json& state) {
    std::vector<std::pair<long long, platform::MenuClick>> clicks;
    if (!state.contains(SessionState::section) || !state[SessionState::section].is_object()) return clicks;
    const Json& list = state[SessionState::section].value(key, Json::array());
    if (!list.is_array()) return clicks;
    for (const auto& entry : list) {
        if (!entry.is_object() || !entry.value("id", Json()).is_number_integer()) continue;
        platform::MenuClick click;
        for (const auto& title : entry.value("path", Json::array()))
            if (title.is_string()) click.path.push_back(title.get<std::string>());
        clicks.emplace_back(entry["id"].get<long long>(), std::move(click));
    }
    return clicks;
}

void SimUIScripting::requestMenuClick(const std::vector<std::string>& path) {
    Machine::update([&](Json& state) {
        Json titles = Json::array();
        for (const auto& title : path) titles.push_back(title);
        SessionState::record(state, SessionState::section, key, Json{{"id", lastId(state) + 1}, {"path", titles}});
    });
}

std::unique_ptr<platform::EventSource> SimUIScripting::createMenuClickSource(
    std::function<void(const platform::MenuClick&)> callback) {
    // Requests made before the source existed are not this application's to answer.
    auto seen = std::make_shared<long long>(lastId(Machine::read()));
    return StateEventSource::make([](const Json& state) { return Json(lastId(state)); },
                                  [seen, callback = std::move(callback)] {
                                      for (const auto& [id, click] : menuClicks(Machine::read())) {
                                          if (id <= *seen) continue;
                                          *seen = id;
                                          callback(click);
                                      }
                                  });
}

}  // namespace sim
