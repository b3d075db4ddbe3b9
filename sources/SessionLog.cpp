#include "sources/SessionLog.h"

#include "platform/Json.h"
#include "platform/RegularFile.h"
#include "sources/BundledSources.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>

namespace SessionLog {

const std::vector<Record>& records() {
    static const std::vector<Record> table = {
        // Copilot's events.jsonl. A prompt for permission fires a "notification" hook, but its
        // answer fires none. A cancelled turn fires no hook either. Its "assistant.turn_end" also
        // ends each model turn within one prompt's work, so it ends nothing here; a model turn's
        // start is work, as the one a denial's note to the model starts. A denied tool never runs:
        // the tool its hook began is no longer in flight.
        {"Copilot", "permission.requested", {}, "", Meaning::waiting},
        {"Copilot", "permission.completed", {"data", "result", "kind"}, "approved", Meaning::working},
        {"Copilot", "permission.completed", {"data", "result", "kind"}, "denied-interactively-by-user", Meaning::ended},
        {"Copilot", "permission.completed", {"data", "result", "kind"}, "denied", Meaning::ended},
        {"Copilot", "permission.completed", {"data", "result", "kind"}, "cancelled", Meaning::waiting},
        {"Copilot", "abort", {}, "", Meaning::ended},
        {"Copilot", "assistant.turn_start", {}, "", Meaning::working},
        // Gemini's chat log. A cancel fires AfterTool and no AfterAgent. A tool call's own record
        // is written only once the call is over (or, in later versions, once when it is scheduled
        // and again when it is over), so nothing else in the log tells of the work. Neither tells
        // of an approval: the approved tool shows as the client's new process (ActivitySourceMonitor).
        {"Gemini", "info", {"content"}, "Request cancelled.", Meaning::ended},
    };
    return table;
}

namespace {

using Followed = Reader::Followed;

bool sourceHasSlug(const std::string& key, std::string_view slug) {
    const BundledSource* row = BundledSources::sourceForKey(key);
    return row && row->slug == slug;
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Whole digits at s[at, at + n), as a number.
std::optional<int> digits(std::string_view s, size_t at, size_t n) {
    if (at + n > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

const platform::Json* at(const platform::Json& object, const std::vector<std::string>& path) {
    const platform::Json* v = &object;
    for (const auto& key : path) {
        if (!v->is_object()) return nullptr;
        auto it = v->find(key);
        if (it == v->end()) return nullptr;
        v = &*it;
    }
    return v;
}

// One pass over the bytes a log gained, line by line.
class Scan {
public:
    Scan(std::vector<const Record*> rules, bool skipFirstLine) : rules_(std::move(rules)), skip_(skipFirstLine) {
        for (const Record* r : rules_) needles_.push_back("\"" + r->type + "\"");
    }

    // Takes the `n` bytes at `offset` that follow the ones taken before: each line a line feed
    // ends goes into `into`, which then stands just past it. Stops at a line that is no JSON object.
    void add(const char* p, size_t n, off_t offset, Followed& into);
    // Still within the line the read began in the middle of.
    bool skipping() const { return skip_; }

private:
    void append(const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (!isJsonSpace(p[i])) {
                if (!first_) first_ = p[i];
                last_ = p[i];
            }
        if (long_) return;
        if (line_.size() + n > Reader::maxRecordBytes) {
            long_ = true;
            line_.clear();
            line_.shrink_to_fit();
        } else {
            line_.append(p, n);
        }
    }
    void finish(Followed& into);

    std::vector<const Record*> rules_;
    std::vector<std::string> needles_;
    std::string line_;
    bool long_ = false;
    bool skip_ = false;
    char first_ = 0, last_ = 0;
};

}  // namespace

bool follows(std::string_view slug) {
    // Asked for every source at every poll: the table's slugs are looked up once, as finding a
    // source by its key compares case-folded names.
    static const std::vector<std::string> slugs = [] {
        std::vector<std::string> out;
        for (const auto& r : records())
            if (const BundledSource* row = BundledSources::sourceForKey(r.source)) out.push_back(row->slug);
        return out;
    }();
    return std::find(slugs.begin(), slugs.end(), slug) != slugs.end();
}

std::optional<double> parseTimestamp(std::string_view s) {
    auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
    auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
        return std::nullopt;
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60)
        return std::nullopt;
    size_t i = 19;
    double fraction = 0;
    if (i < s.size() && s[i] == '.') {
        double scale = 0.1;
        size_t start = ++i;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10) fraction += (s[i] - '0') * scale;
        if (i == start) return std::nullopt;
    }
    long long offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        const int sign = s[i] == '-' ? -1 : 1;
        auto oh = digits(s, i + 1, 2);
        const bool colon = i + 3 < s.size() && s[i + 3] == ':';
        auto om = digits(s, i + (colon ? 4 : 3), 2);
        if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
        offset = sign * (*oh * 3600LL + *om * 60LL);
        i += colon ? 6 : 5;
    } else {
        return std::nullopt;  // without a zone the instant is unknown
    }
    if (i != s.size()) return std::nullopt;
    const long long days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const long long secs = days * 86400 + *hour * 3600LL + *minute * 60LL + *second - offset;
    return static_cast<double>(secs) + fraction;
}

void Scan::add(const char* p, size_t n, off_t offset, Followed& into) {
    if (skip_) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        if (!nl) return;
        skip_ = false;
        const size_t cut = static_cast<size_t>(nl - p) + 1;
        offset += static_cast<off_t>(cut);
        into.offset = offset;
        p += cut;
        n -= cut;
    }
    while (n > 0 && !into.spoiled) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', n));
        const size_t take = nl ? static_cast<size_t>(nl - p) : n;
        append(p, take);
        if (!nl) return;
        finish(into);
        offset += static_cast<off_t>(take + 1);
        into.offset = offset;
        p += take + 1;
        n -= take + 1;
    }
}

void Scan::finish(Followed& into) {
    const bool blank = first_ == 0;
    const bool object = first_ == '{' && last_ == '}';
    std::string line = std::move(line_);
    const bool wasLong = long_;
    line_.clear();
    long_ = false;
    first_ = last_ = 0;
    if (blank) return;
    if (!object) {
        into.spoiled = true;
        return;
    }
    // Only a line that names a type of record that counts is parsed; a long one never is.
    if (wasLong) return;
    std::vector<const Record*> named;
    for (size_t k = 0; k < rules_.size(); ++k)
        if (line.find(needles_[k]) != std::string::npos) named.push_back(rules_[k]);
    if (named.empty()) return;
    auto value = platform::parseJson(line);
    if (!value || !value->is_object()) {
        into.spoiled = true;
        return;
    }
    auto type = value->find("type");
    if (type == value->end() || !type->is_string()) return;
    for (const Record* r : named) {
        if (*type != r->type) continue;
        if (!r->path.empty()) {
            const platform::Json* v = at(*value, r->path);
            if (!v || !v->is_string() || *v != r->value) continue;
        }
        auto stamp = value->find("timestamp");
        // A record that cannot be put in order with the receipt's changes says nothing.
        std::optional<double> when;
        if (stamp != value->end() && stamp->is_string()) when = parseTimestamp(stamp->get<std::string>());
        if (!when) return;
        std::optional<double> endedAt = into.said ? into.said->endedAt : std::nullopt;
        if (r->meaning == Meaning::ended) endedAt = std::max(endedAt.value_or(*when), *when);
        into.said = Said{r->meaning, *when, endedAt};
        return;
    }
}

std::optional<Said> Reader::read(std::string_view slug, const std::string& path) {
    auto file = platform::RegularFile::open(path);
    if (!file) {
        logs_.erase(path);
        return std::nullopt;
    }
    auto [it, added] = logs_.try_emplace(path);
    Followed& known = it->second;
    known.met = true;
    // Another file at the path, or one that shrank, is a new log.
    if (!added && (known.device != file->device() || known.inode != file->inode() || file->size() < known.offset))
        known = Followed{};
    known.device = file->device();
    known.inode = file->inode();
    if (!known.spoiled && file->size() > known.offset) {
        // What lies before the last maxTailBytes is never read: a record there has been outweighed
        // by the later ones, or is too old to tell of the session now. The line the cut falls in is
        // skipped whole, unless the cut falls on its start, as the byte before it tells.
        off_t from = known.offset;
        bool midLine = known.midLine;
        if (file->size() - from > maxTailBytes) {
            from = file->size() - maxTailBytes;
            char before = 0;
            if (!file->read(from - 1, 1, &before)) return std::nullopt;
            midLine = before != '\n';
        }
        std::vector<const Record*> rules;
        for (const auto& r : records())
            if (sourceHasSlug(r.source, slug)) rules.push_back(&r);
        // Worked on a copy: a read that fails part way takes nothing, and the next read tries again.
        Followed next = known;
        next.offset = from;
        Scan scan(std::move(rules), midLine);
        const size_t chunk = std::min<off_t>(chunkBytes, file->size() - from);
        auto buffer = std::make_unique<char[]>(chunk);
        for (off_t pos = from; pos < file->size() && !next.spoiled;) {
            const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(chunk), file->size() - pos));
            if (!file->read(pos, n, buffer.get())) return std::nullopt;
            scan.add(buffer.get(), n, pos, next);
            pos += static_cast<off_t>(n);
        }
        next.midLine = scan.skipping();
        // A cut line that has not ended yet is passed over, never read again from its middle.
        if (next.midLine) next.offset = file->size();
        known = std::move(next);
    }
    if (known.spoiled) return std::nullopt;
    return known.said;
}

void Reader::sweep() {
    std::erase_if(logs_, [](const auto& kv) { return !kv.second.met; });
    for (auto& [path, log] : logs_) log.met = false;
}

}  // namespace SessionLog
