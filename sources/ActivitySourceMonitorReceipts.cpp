// Receipts: reading one into a Marker, counting its tools, and classifying it. Nothing here keeps
// state between calls or writes a file.
#include "sources/ActivitySourceMonitor.h"

#include "platform/Files.h"
#include "platform/ProcessInfo.h"
#include "platform/RegularFile.h"
#include "platform/Text.h"
#include "sources/ReceiptKeys.h"

#include <algorithm>
#include <cmath>
#include <limits>

using platform::RegularFile;

namespace Files = platform::Files;
namespace Text = platform::Text;

bool ActivitySourceMonitor::Marker::isExternal() const {
    // The file name, as Files::baseName tells it, without a copy: every poll asks this of every receipt.
    std::string_view path = url;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos || path == "/" ? path : path.substr(slash + 1);
    return name.starts_with("ext-") || fields.count("signal") != 0;
}

std::optional<std::int32_t> ActivitySourceMonitor::parsePid(const std::string& text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos) return std::nullopt;
    size_t e = text.find_last_not_of(" \t");
    std::string_view s(text.data() + b, e - b + 1);
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    long long value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Past 32 bits already: the pid is absent, however many digits follow.
        if (value > 2147483648ll) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void ActivitySourceMonitor::parseReceiptText(const std::string& bytes, Marker& into) {
    std::vector<std::string> lines;
    for (auto& line : Text::splitLines(Text::decodeUtf8Lossy(bytes)))
        if (!line.empty()) lines.push_back(std::move(line));
    if (lines.empty()) return;  // only line breaks: the defaults stand

    const std::string status = Text::lowercased(Text::trimWhitespace(lines.front()));
    if (status.empty() || status == "active") into.state = "active";
    else if (status == "waiting") into.state = "waiting";
    else into.state.reset();

    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        size_t start = line.find_first_not_of('=');
        if (start == std::string::npos) continue;
        size_t eq = line.find('=', start);
        if (eq == std::string::npos) continue;
        std::string key = line.substr(start, eq - start);
        std::string value = line.substr(eq + 1);
        if (key.empty() || value.empty()) continue;
        into.fields[key] = std::move(value);  // a later line wins
    }
}

std::optional<ActivitySourceMonitor::Marker> ActivitySourceMonitor::readMarker(const std::string& url) {
    auto attrs = Files::attributesNoFollow(url);
    if (!attrs || attrs->type != platform::FileType::Regular) return std::nullopt;

    Marker marker;
    marker.url = url;
    marker.mtime = attrs->modificationTime;
    // The read refuses anything but a regular file, so a FIFO swapped in after the attribute check
    // cannot block the reader.
    (void)readReceiptText(RegularFile::open(url), marker);
    marker.toolCount = toolCount(url);
    return marker;
}

bool ActivitySourceMonitor::readReceiptText(const std::optional<RegularFile>& file, Marker& into) {
    // Contents that cannot be read leave an "active" receipt without fields, which counts only while
    // it is fresh.
    into.state = "active";
    std::optional<std::string> bytes;
    if (file) bytes = file->readAll();
    if (bytes && !bytes->empty()) parseReceiptText(*bytes, into);
    if (auto it = into.fields.find(ReceiptKeys::pid); it != into.fields.end()) into.pid = parsePid(it->second);
    return bytes.has_value();
}

int ActivitySourceMonitor::toolCount(const std::string& url, std::optional<double> since) {
    const std::string dir = url + ".tools";
    int count = 0;
    for (const auto& name : Files::list(dir, /*includeHidden=*/false)) {
        auto attrs = Files::attributesNoFollow(Files::join(dir, name));
        if (attrs && attrs->type == platform::FileType::Regular && (!since || attrs->modificationTime >= *since)) ++count;
    }
    return count;
}

namespace {

std::optional<ActivitySourceMonitor::WrittenMoment> decimalSeconds(const std::string& text) {
    if (text.empty() || text.size() > 32) return std::nullopt;
    const size_t point = text.find('.');
    const size_t whole = point == std::string::npos ? text.size() : point;
    if (whole == 0 || whole > 15) return std::nullopt;
    double second = 0;
    for (size_t i = 0; i < whole; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        second = second * 10 + (text[i] - '0');
    }
    if (point == std::string::npos) return ActivitySourceMonitor::WrittenMoment{second, false};
    double fraction = 0, scale = 0.1;
    if (point + 1 == text.size()) return std::nullopt;
    for (size_t i = point + 1; i < text.size(); ++i, scale /= 10) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        fraction += (text[i] - '0') * scale;
    }
    return ActivitySourceMonitor::WrittenMoment{second + fraction, true};
}

}  // namespace

std::optional<ActivitySourceMonitor::WrittenMoment> ActivitySourceMonitor::writtenMoment(const Marker& m, std::string_view key) {
    auto it = m.fields.find(std::string(key));
    if (it == m.fields.end()) return std::nullopt;
    return decimalSeconds(it->second);
}

double ActivitySourceMonitor::stateChangedAt(const Marker& m) { return stateChangedAt(m.mtime, writtenMoment(m, ReceiptKeys::since)); }

double ActivitySourceMonitor::stateChangedAt(double mtime, const std::optional<WrittenMoment>& since) {
    if (!since) return mtime;
    // Where the script's clock tells fractions, `since` is the moment itself.
    if (since->fractional) return since->value;
    const double second = since->value;
    // Only the second is written (the script's clock has nothing finer). A heartbeat is set to the start of
    // its second, so a modification time of a whole second is one (or the start of `since`'s own):
    // the change is then taken at that second's start, and a record of the log in it counts as
    // later. Any other time is the write's own, which may fall in the next second when the write
    // crossed into it; one later still is a heartbeat of a script that did not set whole seconds.
    if (mtime == std::floor(mtime)) return std::min(mtime, second);
    return mtime < second + 2 ? mtime : second;
}

double ActivitySourceMonitor::afterBoot(const Marker& m, double moment, double bootTime) {
    auto since = writtenMoment(m, ReceiptKeys::since);
    auto up = writtenMoment(m, ReceiptKeys::uptime);
    if (since && up) return up->value + (moment - since->value);
    return moment - bootTime;
}

void ActivitySourceMonitor::refine(Marker& m, const SessionLog::Said& said) {
    if (!m.state || m.isExternal()) return;
    if (said.endedAt) m.toolsSince = said.endedAt;
    // An approved tool's end carries on the turn of its question: what the log says after the
    // question still counts (a cancel the log wrote just before the tool's end was reported).
    double from = stateChangedAt(m);
    if (auto answered = writtenMoment(m, ReceiptKeys::answered); answered && *m.state == "active")
        from = std::min(from, answered->value);
    if (said.lastAt <= from) return;
    m.state = said.last == SessionLog::Meaning::working ? "active" : "waiting";
}

void ActivitySourceMonitor::applyRefinement(Marker& m, const Refinement& found) {
    if (found.said) refine(m, *found.said);
    applyApprovedTool(m, found.approvedFor);
}

void ActivitySourceMonitor::applyApprovedTool(Marker& m, std::optional<double> approvedFor) {
    // refine() changes neither the fields nor the time, so the change is the receipt's as written.
    if (approvedFor && *approvedFor == stateChangedAt(m) && m.state == "waiting" && !m.isExternal()) {
        m.state = "active";
        m.toolRunning = true;
    }
}

ActivitySourceMonitor::MarkerClass ActivitySourceMonitor::classify(const Marker& m, double now) const {
    return classify(m, now, [this](std::int32_t pid, double mtime) { return pidOwnsMarker(pid, mtime); });
}

bool ActivitySourceMonitor::pidOwnsMarker(std::int32_t pid, double mtime) const {
    return ownsMarker(procStartTime ? procStartTime(pid) : processStartTime(pid), mtime, [pid] { return pidAlive(pid); });
}

bool ActivitySourceMonitor::toolsCanMatter(const Marker& m, double now) {
    // Stale and with a usable pid, a receipt with a tool in flight lives while its process does and
    // one without dies; in every other case the class is the same with or without tools.
    return m.state && std::string_view(*m.state) == std::string_view("active") && !m.isExternal() && m.pid && *m.pid >= 1 && now - m.mtime >= STALE_CEILING;
}

std::optional<double> ActivitySourceMonitor::processStartTime(std::int32_t pid) {
    auto after = platform::ProcessInfo::runningStartTimeAfterBoot(pid);
    auto boot = platform::ProcessInfo::bootTime();
    if (!after || !boot) return std::nullopt;
    return *boot + *after;
}

// kill(pid, 0) succeeds on a zombie too, which is a client that has ended.
bool ActivitySourceMonitor::pidAlive(std::int32_t pid) {
    return platform::ProcessInfo::isAlive(pid) && !platform::ProcessInfo::isZombie(pid);
}
