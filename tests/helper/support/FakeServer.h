#pragma once
// A stand-in daemon for client tests that need answers the real daemon never gives ("OK", silence,
// a hang): it listens on a path, greets each accepted connection as the daemon does, and treats it,
// in turn, as its script says.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace helpertest {

struct Answer {
    enum Kind { reply, closeWithoutReply, hold } kind = reply;
    std::string text = "ok\n";  // for reply
};

class FakeServer {
public:
    // Connections beyond the script are answered like its last entry.
    FakeServer(std::string path, std::vector<Answer> script);
    ~FakeServer();  // stops accepting, closes held connections
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    int accepted() const { return accepted_.load(); }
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
    std::atomic<int> accepted_{0};
    std::mutex heldMutex_;  // held_ is filled by the serving thread and emptied by answerHeld()
    std::vector<int> held_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace helpertest
