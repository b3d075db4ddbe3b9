#pragma once
// The bench's realistic transcripts, shared by the benchmarks that count them and those that watch
// them grow.
#include "platform/Json.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <random>
#include <string>
#include <unistd.h>

namespace benchtranscript {

// Writes the lines of a transcript as a coding assistant does: each line one JSON object in the
// tool's own envelope, text written raw (non-ASCII included) and escaped only where JSON must
// (`\n`, `\t`, `\"`, `\\`, `\u001b` for terminal colours).
//   - half the lines are the assistant's: a text, thinking or tool_use block (tool inputs are
//     nested JSON: commands, edits with code, whole files written, task lists), with its usage;
//   - a third are tool results: files read (some of 20-100 KB) and command output, each also
//     repeated in the line's `toolUseResult`, as the tool writes it;
//   - the rest are the user's prompts and lines of other types (`system`, `summary`).
class TranscriptWriter {
public:
    explicit TranscriptWriter(unsigned seed) : rng_(seed) {}

    // An assistant line of exactly `bytes` bytes that writes a whole file of code, its usage after
    // the code, no newline at its end.
    std::string longLine(size_t bytes) {
        const std::string head = "{" + envelope() + R"("message":{"id":"msg_)" + id(24) +
                                 R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[{"type":"tool_use","id":"toolu_)" +
                                 id(24) + R"(","name":"Write","input":{"file_path":"/Users/dev/src/app/src/all.cpp","content":)";
        const std::string end = R"(}}],"stop_reason":null,"stop_sequence":null,"usage":)" + usage() + R"(},"type":"assistant"})";
        const size_t room = bytes - head.size() - end.size();
        // Escapes make the quoted code longer than the code: aim below the room by what they add.
        std::string content = quoted(code(room));
        while (content.size() > room) content = quoted(code(room * (room - 4096) / content.size()));
        // The rest in blanks between the content and what follows it, as JSON allows.
        return head + content + std::string(room - content.size(), ' ') + end;
    }

    // A short assistant line that carries usage: a sentence of text and little else, newline
    // included. A transcript of these is where the cost of each parsed line shows most.
    std::string usageLine() {
        const std::string block = R"({"type":"text","text":)" + quoted(prose(between(20, 120))) + "}";
        return R"({"type":"assistant","message":{"id":"msg_)" + id(24) +
               R"(","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" + block +
               R"(],"usage":)" + usage() + "}" + tail();
    }

    // One turn as the tool itself writes it: each content block of the assistant's answer on a line
    // of its own, every one carrying the answer's usage, then the result of the tool it called (a file
    // read shows each line's number and an arrow, an edit the whole file before it and the patch);
    // now and then the user's prompt first. Newlines included.
    std::string turnAsWritten() {
        std::string out;
        if (pick(8) == 0) out += prompt();
        const std::string message = id(24), request = id(24), counters = usage();
        const size_t blocks = between(1, 3);
        bool calledTool = false;
        for (size_t i = 0; i < blocks; ++i) {
            std::string block;
            const unsigned kind = pick(100);
            if (i + 1 == blocks && kind < 75) {
                calledTool = true;
                block = R"({"type":"tool_use","id":"toolu_)" + id(24) + R"(","name":"Edit","input":)" + toolInput(false) + "}";
            } else if (kind < 50) {
                block = R"({"type":"thinking","thinking":)" + quoted(prose(between(200, 2500))) + R"(,"signature":")" +
                        id(between(400, 1200)) + "\"}";
            } else {
                block = R"({"type":"text","text":)" + quoted(prose(between(50, 1500))) + "}";
            }
            out += "{" + envelope() + R"("message":{"id":"msg_)" + message +
                   R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" + block +
                   R"(],"stop_reason":null,"stop_sequence":null,"usage":)" + counters + R"(},"requestId":"req_)" + request +
                   R"(","type":"assistant")" + tail();
        }
        if (calledTool) out += toolResultAsWritten();
        return out;
    }

    // One line, newline included. `small` keeps it to a few kilobytes (what a 4 KB append holds).
    std::string line(bool small = false) {
        const unsigned kind = pick(100);
        if (kind < 50) return assistant(small);
        if (kind < 83) return toolResult(small);
        if (kind < 90) return prompt();
        if (kind < 96) return system();
        return summary();
    }

private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    size_t between(size_t lo, size_t hi) { return lo + rng_() % (hi - lo + 1); }

    std::string id(size_t length) {
        static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::string out;
        for (size_t i = 0; i < length; ++i) out += alphabet[pick(62)];
        return out;
    }
    std::string uuid() {
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
            out += hex[pick(16)];
        }
        return out;
    }
    // `text` as a JSON string, escaped as the tool's writer does: only what JSON must.
    static std::string quoted(const std::string& text) { return platform::Json(text).dump(); }

    std::string prose(size_t bytes) {
        static const char* words[] = {"the", "build", "test", "passes", "now", "and", "we", "can", "move", "on", "to",
                                      "caf\xC3\xA9", "na\xC3\xAFve", "\xE2\x80\x94", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                      "\xF0\x9F\x9A\x80", "function", "`count()`", "\"quoted\"", "error:", "file",
                                      "src/main.cpp", "returns", "usage", "the", "line", "of", "which", "it", "is"};
        std::string out;
        while (out.size() < bytes) {
            out += words[pick(std::size(words))];
            const unsigned p = pick(40);
            out += p == 0 ? "\n\n" : p == 1 ? ".\n" : p == 2 ? ", " : " ";
        }
        return out;
    }
    std::string codeLine() {
        static const char* lines[] = {
            "#include <string>", "int main(int argc, char** argv) {", "    return 0;", "}",
            "    std::printf(\"%d items\\n\", count);", "\tif (path == \"C:\\\\Users\\\\dev\") {",
            "    const auto re = std::regex(\"\\\\d+\\\\.\\\\d+\");", "        total += line.size();  // \xE2\x80\x94 bytes",
            "def parse(text):", "    return json.loads(text)[\"usage\"]", "// TODO: handle the \"empty\" case",
            "    for (size_t i = 0; i < n; ++i) {", "", "export function render(props) {",
            "  return `<div class=\"card\">${props.title}</div>`;", "    throw std::runtime_error(\"caf\xC3\xA9\");"};
        return lines[pick(std::size(lines))];
    }
    std::string code(size_t bytes) {
        std::string out;
        while (out.size() < bytes) out += codeLine() + "\n";
        return out;
    }
    // A file as the Read tool shows it: each line numbered.
    std::string numbered(size_t bytes) {
        std::string out;
        for (int n = 1; out.size() < bytes; ++n) {
            char number[16];
            std::snprintf(number, sizeof number, "%6d\t", n);
            out += number + codeLine() + "\n";
        }
        return out;
    }
    // A file as the Read tool hands it to the model: each line's number, an arrow, the line.
    static std::string withArrows(const std::string& file) {
        std::string out;
        int n = 1;
        for (size_t at = 0; at < file.size(); ++n) {
            const size_t end = file.find('\n', at);
            char number[16];
            std::snprintf(number, sizeof number, "%6d", n);
            out += number + std::string("\xE2\x86\x92") + file.substr(at, end - at) + "\n";
            at = end == std::string::npos ? file.size() : end + 1;
        }
        return out;
    }
    // Command output: a build with colours, the odd usage message.
    std::string commandOutput(size_t bytes) {
        static const char* lines[] = {
            "\x1b[32m[ 42%]\x1b[0m Building CXX object src/CMakeFiles/app.dir/main.cpp.o",
            "\x1b[1m/home/dev/src/app/main.cpp:12:5: \x1b[31merror:\x1b[0m expected ';' after expression",
            "usage: git [-v | --version] [-h | --help] [-C <path>] [-c <name>=<value>]",
            "test_parse ... \x1b[32mok\x1b[0m", "    \"name\": \"app\",", "drwxr-xr-x  5 dev  staff   160 Dec 15 10:00 src",
            "Compiling caf\xC3\xA9 v0.1.0 (/home/dev/src/caf\xC3\xA9)", "\tmodified:   src/main.cpp"};
        std::string out;
        while (out.size() < bytes) out += std::string(lines[pick(std::size(lines))]) + "\n";
        return out;
    }

    std::string envelope() {
        return R"("parentUuid":")" + uuid() +
               R"(","isSidechain":false,"userType":"external","cwd":"/Users/dev/src/app","sessionId":"6f1c0d2e-1b7a-4a55-9d3e-0c4b8f1e2a77","version":"1.0.98","gitBranch":"main",)";
    }
    std::string tail() {
        return R"(,"uuid":")" + uuid() + R"(","timestamp":"2026-12-15T10:)" + std::to_string(10 + pick(50)) + ":" +
               std::to_string(10 + pick(50)) + R"(.000Z"})" + "\n";
    }
    std::string usage() {
        const size_t created = between(0, 20000);
        return R"({"input_tokens":)" + std::to_string(between(1, 50)) + R"(,"cache_creation_input_tokens":)" +
               std::to_string(created) + R"(,"cache_read_input_tokens":)" + std::to_string(between(0, 150000)) +
               R"(,"cache_creation":{"ephemeral_5m_input_tokens":)" + std::to_string(created) +
               R"(,"ephemeral_1h_input_tokens":0},"output_tokens":)" + std::to_string(between(1, 2000)) +
               R"(,"service_tier":"standard"})";
    }
    std::string toolInput(bool small) {
        const unsigned kind = pick(100);
        if (kind < 40 || small)
            return R"({"command":)" + quoted("cd build && ctest -R \"Token\" --output-on-failure 2>&1 | tail -n 40") +
                   R"(,"description":)" + quoted(prose(between(20, 80))) + "}";
        if (kind < 60) return R"({"file_path":"/Users/dev/src/app/src/main.cpp"})";
        if (kind < 85)
            return R"({"file_path":"/Users/dev/src/app/src/main.cpp","old_string":)" + quoted(code(between(200, 4000))) +
                   R"(,"new_string":)" + quoted(code(between(200, 4000))) + "}";
        if (kind < 95)
            return R"({"file_path":"/Users/dev/src/app/src/new.cpp","content":)" + quoted(code(between(2000, 40000))) + "}";
        std::string todos = R"({"todos":[)";
        for (size_t i = 0, n = between(3, 8); i < n; ++i)
            todos += std::string(i ? "," : "") + R"({"content":)" + quoted(prose(between(20, 80))) + R"(,"status":")" +
                     (pick(2) ? "pending" : "completed") + R"(","activeForm":)" + quoted(prose(between(20, 80))) + "}";
        return todos + "]}";
    }
    std::string assistant(bool small) {
        std::string block;
        const unsigned kind = pick(100);
        if (kind < 35)
            block = R"({"type":"text","text":)" + quoted(prose(small ? between(100, 600) : between(100, 3000))) + "}";
        else if (kind < 45 && !small)
            block = R"({"type":"thinking","thinking":)" + quoted(prose(between(300, 3000))) + R"(,"signature":")" +
                    id(between(400, 1200)) + "\"}";
        else
            block = R"({"type":"tool_use","id":"toolu_)" + id(24) + R"(","name":"Edit","input":)" + toolInput(small) + "}";
        return "{" + envelope() + R"("message":{"id":"msg_)" + id(24) +
               R"(","type":"message","role":"assistant","model":"claude-sonnet-4-20250514","content":[)" + block +
               R"(],"stop_reason":null,"stop_sequence":null,"usage":)" + usage() + R"(},"requestId":"req_)" + id(24) +
               R"(","type":"assistant")" + tail();
    }
    std::string toolResult(bool small) {
        const unsigned kind = pick(100);
        const unsigned size = pick(100);
        std::string output, result;
        if (kind < 40 && !small) {
            output = numbered(size < 60 ? between(1000, 8000) : size < 90 ? between(8000, 20000) : between(20000, 100000));
            result = R"({"type":"text","file":{"filePath":"/Users/dev/src/app/src/main.cpp","content":)" + quoted(output) +
                     R"(,"numLines":120,"startLine":1,"totalLines":120}})";
        } else {
            output = commandOutput(small || size < 70 ? between(100, 1500) : size < 95 ? between(3000, 20000) : between(20000, 60000));
            result = R"({"stdout":)" + quoted(output) + R"(,"stderr":"","interrupted":false,"isImage":false})";
        }
        return "{" + envelope() + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + id(24) +
               R"(","type":"tool_result","content":)" + quoted(output) + R"(,"is_error":false}]},"uuid":")" + uuid() +
               R"(","timestamp":"2026-12-15T10:00:00.000Z","toolUseResult":)" + result + "}\n";
    }
    std::string toolResultAsWritten() {
        const unsigned kind = pick(100);
        std::string output, result;
        if (kind < 40) {
            const std::string file = code(pick(100) < 70 ? between(1000, 12000) : between(12000, 60000));
            output = withArrows(file);
            result = R"({"type":"text","file":{"filePath":"/Users/dev/src/app/src/main.cpp","content":)" + quoted(file) +
                     R"(,"numLines":120,"startLine":1,"totalLines":120}})";
        } else if (kind < 80) {
            output = commandOutput(pick(100) < 80 ? between(100, 3000) : between(3000, 30000));
            result = R"({"stdout":)" + quoted(output) + R"(,"stderr":"","interrupted":false,"isImage":false})";
        } else {
            const std::string before = code(between(200, 1500)), after = code(between(200, 1500));
            output = "The file /Users/dev/src/app/src/main.cpp has been updated. Here's the result of running `cat -n` on a snippet of the edited file:\n" +
                     withArrows(after);
            std::string lines = "[";
            for (size_t i = 0, n = between(4, 30); i < n; ++i) lines += std::string(i ? "," : "") + quoted((pick(3) ? " " : pick(2) ? "-" : "+") + codeLine());
            result = R"({"filePath":"/Users/dev/src/app/src/main.cpp","oldString":)" + quoted(before) + R"(,"newString":)" + quoted(after) +
                     R"(,"originalFile":)" + quoted(code(between(2000, 30000))) +
                     R"(,"structuredPatch":[{"oldStart":12,"oldLines":7,"newStart":12,"newLines":9,"lines":)" + lines +
                     R"(]}],"userModified":false,"replaceAll":false})";
        }
        return "{" + envelope() + R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + id(24) +
               R"(","type":"tool_result","content":)" + quoted(output) + R"(}]},"uuid":")" + uuid() +
               R"(","timestamp":"2026-12-15T10:00:00.000Z","toolUseResult":)" + result + "}\n";
    }
    std::string prompt() {
        return "{" + envelope() + R"("type":"user","message":{"role":"user","content":)" + quoted(prose(between(50, 1500))) +
               "}" + tail();
    }
    std::string system() {
        return "{" + envelope() + R"("type":"system","subtype":"informational","content":)" +
               quoted("\x1b[2mRunning\x1b[0m PostToolUse hook \xE2\x80\x94 " + prose(between(20, 200))) +
               R"(,"isMeta":false,"level":"info","toolUseID":"toolu_)" + id(24) + "\"" + tail();
    }
    std::string summary() {
        return R"({"type":"summary","summary":)" + quoted(prose(between(20, 90))) + R"(,"leafUuid":")" + uuid() + "\"}\n";
    }

    std::mt19937 rng_;
};

// Writes `text` to a new file at `path` a line at a time, as the tools append to their transcripts:
// the page cache then holds the file in small pieces, which costs every later read more than a file
// written in one go does.
inline void writeLineAtATime(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    for (size_t at = 0; ok && at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size() - 1) + 1;
        ok = ::write(fd, text.data() + at, end - at) == static_cast<ssize_t>(end - at);
        at = end;
    }
    if (fd >= 0) ::close(fd);
    if (!ok) std::abort();
}

}  // namespace benchtranscript
