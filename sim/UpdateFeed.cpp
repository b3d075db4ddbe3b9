/*
 * Reads and edits the "update" section of a state object that the caller supplies; nothing here
 * loads or saves the file. Readers treat missing or wrongly typed values as unset, while writers
 * first make the section an object through sectionOf. isNewer stands apart from the state and
 * compares two version strings.
 */
#include "sim/UpdateFeed.h"

#include <charconv>
#include <vector>

namespace sim::UpdateFeed {
namespace {

// Replaces a section that is missing or not an object, so the returned reference can be indexed
// and erased from.
Json& sectionOf(Json& state) {
    if (!state.contains(section) || !state[section].is_object()) state[section] = Json::object();
    return state[section];
}

std::optional<std::string> text(const Json& state, const char* key) {
    const std::string value = readString(state, section, key, "");
    if (value.empty()) return std::nullopt;
    return value;
}

// An empty string erases the key just as no value does, which matches text(), where both read as
// unset.
void setText(Json& state, const char* key, const std::optional<std::string>& value) {
    Json& s = sectionOf(state);
    if (value && !value->empty())
        s[key] = *value;
    else
        s.erase(key);
}

// Keeps empty parts: "1..2" gives "1", "" and "2", and an empty version gives one empty part.
std::vector<std::string> parts(const std::string& version) {
    std::vector<std::string> out;
    std::string part;
    for (char c : version) {
        if (c == '.') {
            out.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    out.push_back(part);
    return out;
}

// The whole part must be digits that fit the type; "", "12b", "-1" and an overflowing number all
// give none.
std::optional<unsigned long long> number(const std::string& part) {
    unsigned long long v = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return v;
}

}  // namespace

std::optional<std::string> offered(const Json& state) { return text(state, "offered"); }
void setOffered(Json& state, const std::optional<std::string>& version) { setText(state, "offered", version); }
std::optional<std::string> error(const Json& state) { return text(state, "error"); }
void setError(Json& state, const std::optional<std::string>& value) { setText(state, "error", value); }

long long checks(const Json& state, const char* kind) {
    auto s = state.find(section);
    if (s == state.end() || !s->is_object()) return 0;
    auto c = s->find("checks");
    if (c == s->end() || !c->is_object()) return 0;
    auto n = c->find(kind);
    return n != c->end() && n->is_number_integer() ? n->get<long long>() : 0;
}

// A missing or malformed count reads as 0, so the first check stores 1. The count of the other
// kind is kept.
void countCheck(Json& state, const char* kind) {
    Json& s = sectionOf(state);
    if (!s.contains("checks") || !s["checks"].is_object()) s["checks"] = Json::object();
    s["checks"][kind] = checks(state, kind) + 1;
}

std::optional<Schedule> schedule(const Json& state) {
    auto s = state.find(section);
    if (s == state.end() || !s->is_object()) return std::nullopt;
    auto found = s->find("schedule");
    if (found == s->end() || !found->is_object()) return std::nullopt;
    auto interval = found->find("intervalSecs");
    auto next = found->find("nextCheckAt");
    if (interval == found->end() || !interval->is_number() || next == found->end() || !next->is_number())
        return std::nullopt;
    const Schedule out{interval->get<double>(), next->get<double>()};
    // Written as a negated comparison so that NaN is refused along with zero and negative
    // intervals.
    if (!(out.intervalSecs > 0)) return std::nullopt;
    return out;
}

// Clearing erases this key alone; the offer, the error and the counts stay.
void setSchedule(Json& state, const std::optional<Schedule>& value) {
    Json& s = sectionOf(state);
    if (value)
        s["schedule"] = {{"intervalSecs", value->intervalSecs}, {"nextCheckAt", value->nextCheckAt}};
    else
        s.erase("schedule");
}

// The first differing part decides. "1.10" is newer than "1.9" because 10 > 9 as numbers, though
// as text it would sort lower. "1.2" against "1.2.0" compares 0 with 0 at the end and gives false.
bool isNewer(const std::string& offered, const std::string& current) {
    const auto a = parts(offered);
    const auto b = parts(current);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const std::string pa = i < a.size() ? a[i] : "0";
        const std::string pb = i < b.size() ? b[i] : "0";
        const auto na = number(pa);
        const auto nb = number(pb);
        if (na && nb) {
            if (*na != *nb) return *na > *nb;
        } else if (pa != pb) {
            return pa > pb;
        }
    }
    return false;
}

}  // namespace sim::UpdateFeed
