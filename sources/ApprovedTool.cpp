#include "sources/ApprovedTool.h"

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/ProcStat.h"
#include "platform/ProcessInfo.h"
#include "sources/ActivitySourceHookInstaller.h"
#include "sources/FileRead.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace ApprovedTool {
namespace {

// Within a word, what a variable's value takes the place of: the tools do not say what they set
// (the project's folder, a plug-in's), and another process's environment is not ours to read. No
// argument holds it, as none holds a NUL.
constexpr char kAnyText = '\0';

bool nameChar(char ch, bool first) {
    return ch == '_' || (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (!first && ch >= '0' && ch <= '9');
}

// The words of a command as the shell would split a lone simple command: quotes taken off, a
// variable ($NAME or ${NAME}, bare or in double quotes) expanded, HOME to `home` and any other to
// kAnyText, and a bare "~" that begins a word made `home`. Nothing when the command is more than that (a pipe, a list, any other expansion), since
// the shell then stays the tool's child and is matched as `sh -c COMMAND`.
std::optional<std::vector<std::string>> simpleWords(const std::string& command, const std::string& home) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < command.size(); ++i) {
        const char ch = command[i];
        if (ch == '$' && quote != '\'') {
            const bool braced = i + 1 < command.size() && command[i + 1] == '{';
            size_t from = i + (braced ? 2 : 1), to = from;
            while (to < command.size() && nameChar(command[to], to == from)) ++to;
            if (to == from || (braced && (to == command.size() || command[to] != '}'))) return std::nullopt;
            const std::string name = command.substr(from, to - from);
            if (name == "HOME") word += home;
            else if (word.empty() || word.back() != kAnyText) word += kAnyText;
            inWord = true;
            i = braced ? to : to - 1;
        } else if (quote) {
            if (ch == quote) quote = 0;
            else if (quote == '"' && ch == '`') return std::nullopt;
            else word += ch;
        } else if (ch == '\'' || ch == '"') {
            quote = ch;
            inWord = true;
        } else if (ch == ' ' || ch == '\t') {
            if (inWord) words.push_back(std::move(word));
            word.clear();
            inWord = false;
        } else if (std::string_view("|&;<>()`\\*?[\n").find(ch) != std::string_view::npos) {
            return std::nullopt;
        } else {
            // A "~" that begins a word, bare, is the home folder.
            const bool tilde = ch == '~' && !inWord && (i + 1 == command.size() || std::string_view("/ \t").find(command[i + 1]) != std::string_view::npos);
            word += tilde ? home : std::string(1, ch);
            inWord = true;
        }
    }
    if (quote) return std::nullopt;
    if (inWord) words.push_back(std::move(word));
    // Assignments before the program are the shell's, not the program's arguments.
    auto program = std::find_if(words.begin(), words.end(), [](const std::string& w) {
        const auto eq = w.find('=');
        return eq == std::string::npos || eq == 0;
    });
    words.erase(words.begin(), program);
    return words;
}

// Whether `argument` is `word`, each kAnyText in it standing for any text.
bool matchesWord(std::string_view argument, std::string_view word) {
    const size_t any = word.find(kAnyText);
    if (any == std::string_view::npos) return argument == word;
    if (!argument.starts_with(word.substr(0, any))) return false;
    const std::string_view rest = word.substr(any + 1);
    for (size_t at = any; at <= argument.size(); ++at)
        if (matchesWord(argument.substr(at), rest)) return true;
    return false;
}

// What the kernel shows any process of the user: the session from /proc/<pid>/stat, and the
// argument vector.
std::optional<Child> readChild(const platform::ProcessInfo::Descendant& d) {
    auto session = platform::ProcStat::field(d.pid, platform::ProcStat::sessionField);
    auto arguments = platform::ProcessInfo::arguments(d.pid);
    if (!session || !arguments) return std::nullopt;
    return Child{.pid = d.pid, .startAfterBoot = d.startAfterBoot,
                 .leadsSession = std::strtol(session->c_str(), nullptr, 10) == d.pid,
                 .arguments = std::move(*arguments)};
}

// Every string under "command" or "bash" within `value`, with the event it runs at (the key it is
// kept under in the tool's "hooks") and the time-out beside it: the tools nest their hooks in
// groups, lists and objects of their own shapes, and name the shell command so.
void collectCommands(const platform::Json& value, const BundledSource& row, const std::string& event,
                     std::vector<Configured>& out) {
    if (value.is_array()) {
        for (const auto& item : value) collectCommands(item, row, event, out);
    } else if (value.is_object()) {
        double timeout = row.hookTimeoutDefaultSecs;
        if (auto t = value.find(row.hookTimeoutKey); t != value.end() && t->is_number() && t->get<double>() > 0)
            timeout = t->get<double>() * row.hookTimeoutUnitSecs;
        for (const auto& [key, item] : value.items()) {
            if ((key == "command" || key == "bash") && item.is_string())
                out.push_back({item.get<std::string>(), event, timeout});
            else collectCommands(item, row, event, out);
        }
    }
}

void readCommands(const std::string& path, const BundledSource& row, std::vector<Configured>& out) {
    std::optional<std::string> bytes;
    try {
        bytes = FileRead::readFileOrThrow(path, ActivitySourceHookInstaller::maxConfigBytes);
    } catch (const std::exception&) {
        return;  // missing or unreadable: no commands of its
    }
    if (!bytes) return;
    auto parsed = platform::parseJson(*bytes);
    if (!parsed || !parsed->is_object()) return;
    if (auto it = parsed->find("statusLine"); it != parsed->end()) collectCommands(*it, row, "", out);
    if (auto it = parsed->find("hooks"); it != parsed->end() && it->is_object())
        for (const auto& [event, item] : it->items()) collectCommands(item, row, event, out);
}

bool ownHook(const Child& c) {
    return std::any_of(c.arguments.begin(), c.arguments.end(), [](const std::string& a) {
        return a.find(ActivitySourceHookInstaller::marker) != std::string::npos;
    });
}

}  // namespace

bool runsCommand(const std::vector<std::string>& arguments, const std::string& command, const std::string& home) {
    const size_t n = arguments.size();
    if (n >= 3 && arguments[n - 2] == "-c" && arguments[n - 1] == command) return true;
    auto words = simpleWords(command, home);
    // A program named by a variable alone could be any program.
    if (!words || words->empty() || words->front().find_first_not_of(kAnyText) == std::string::npos) return false;
    // From `from` on, the arguments are the command's words; the program may have been found on the path.
    auto sameFrom = [&](size_t from) {
        if (n - from != words->size()) return false;
        for (size_t i = 0; i < words->size(); ++i) {
            const std::string& a = arguments[from + i];
            const std::string& w = (*words)[i];
            if (matchesWord(a, w)) continue;
            if (i == 0 && w.find('/') == std::string::npos && platform::Files::baseName(a) == w) continue;
            return false;
        }
        return true;
    };
    // A script is run through the interpreter its first line names, which comes first.
    return sameFrom(0) || (n >= 1 && sameFrom(1));
}

bool runs(const Question& q, const std::vector<Child>& children, const Commands& commands, const std::string& home) {
    std::optional<std::vector<std::string>> configured;
    for (const Child& c : children) {
        if (c.startAfterBoot <= q.askedAfterBoot || c.startAfterBoot > q.nowAfterBoot - q.minimumAge) continue;
        if (!c.leadsSession) continue;
        if (ownHook(c)) continue;
        if (!configured) configured = commands ? commands() : std::vector<std::string>{};
        const bool hook = std::any_of(configured->begin(), configured->end(),
                                      [&](const std::string& cmd) { return runsCommand(c.arguments, cmd, home); });
        if (!hook) return true;
    }
    return false;
}

std::vector<Child> children(pid_t pid, std::optional<double> startedBy, double startedAfter) {
    std::vector<Child> out;
    for (const auto& d : platform::ProcessInfo::children(pid, startedBy))
        if (d.startAfterBoot > startedAfter)
            if (auto c = readChild(d)) out.push_back(std::move(*c));
    return out;
}

std::vector<Configured> configured(const BundledSource& row, const std::string& home, const std::string& cwd,
                                   const std::string& machineRoot) {
    std::vector<Configured> out;
    std::vector<std::string> read;
    for (const std::string& file : row.settingsFiles) {
        std::string path;
        if (file.starts_with("~/")) path = home + file.substr(1);
        else if (file.starts_with("/")) path = machineRoot + file;
        else if (!cwd.empty()) path = cwd + "/" + file;
        else continue;
        // A project at the home folder shares the user's own files: each is read once.
        if (std::find(read.begin(), read.end(), path) != read.end()) continue;
        read.push_back(path);
        if (!path.ends_with("/")) {
            readCommands(path, row, out);
            continue;
        }
        for (const auto& name : platform::Files::list(path))
            if (name.ends_with(".json")) readCommands(path + name, row, out);
    }
    return out;
}

std::vector<std::string> configuredCommands(const BundledSource& row, const std::string& home, const std::string& cwd,
                                            const std::string& machineRoot) {
    std::vector<std::string> out;
    for (auto& c : configured(row, home, cwd, machineRoot)) out.push_back(std::move(c.command));
    return out;
}

bool turnEndHookRuns(double nowAfterBoot, const std::vector<Child>& children, const std::vector<Configured>& hooks,
                     const std::vector<std::string>& events, const std::string& home) {
    for (const Child& c : children) {
        if (ownHook(c)) continue;
        for (const Configured& hook : hooks)
            if (std::find(events.begin(), events.end(), hook.event) != events.end() &&
                nowAfterBoot - c.startAfterBoot < hook.timeoutSecs && runsCommand(c.arguments, hook.command, home))
                return true;
    }
    return false;
}

}  // namespace ApprovedTool
