#pragma once
// A stand-in daemon for client tests that need answers the real daemon never gives ("OK", silence,
// a hang): it listens on a path, greets each accepted connection as the daemon does, and treats it,
// in turn, as its script says.
//
// A connection counts in accepted() only once its request is recorded and, when its answer is
// `hold`, once it is held: a test that saw the count may answer it with answerHeld() at once. Every
// member may be called from the test's thread while the serving thread runs.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace helpertest {

struct Answer {
    // refuse: closed before the greeting, as the daemon's peer check refuses; closeWithoutReply:
    // closed after the greeting and the request, unanswered.
    enum Kind { reply, closeWithoutReply, hold, refuse } kind = reply;
    std::string text = "ok\n";  // for reply
};

class FakeServer {
public:
    // Connections beyond the script are answered like its last entry.
    FakeServer(std::string path, std::vector<Answer> script);
    ~FakeServer();  // stops accepting, closes held connections
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int accepted() const;
    // Every request read, in order.
    std::vector<std::string> requests() const;
    // Answers the connections held so far with `text` and closes them: a daemon that has carried
    // out its commands at last.
    void answerHeld(const std::string& text = "ok\n");

private:
    void run();

    std::string path_;
    std::vector<Answer> script_;
    int listenFd_ = -1;
    mutable std::mutex mutex_;  // the serving thread records under it what the test reads
    int accepted_ = 0;
    std::vector<int> held_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace helpertest
