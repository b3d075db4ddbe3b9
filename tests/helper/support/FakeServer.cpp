#include "tests/helper/support/FakeServer.h"

#include "engine/HelperProtocol.h"

#include <algorithm>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace helpertest {

FakeServer::FakeServer(std::string path, std::vector<Answer> script)
    : path_(std::move(path)), script_(std::move(script)) {
    ::unlink(path_.c_str());
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr;
    HelperProtocol::fillAddress(addr, path_);
    ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 8);
    thread_ = std::thread([this] { run(); });
}

FakeServer::~FakeServer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // wakes the blocked accept
    thread_.join();
    ::close(listenFd_);
    for (int fd : held_) ::close(fd);
    ::unlink(path_.c_str());
}

int FakeServer::accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void FakeServer::answerHeld(const std::string& text) {
    std::lock_guard lock(mutex_);
    for (int fd : held_) {
        ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    held_.clear();
}

std::vector<std::string> FakeServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void FakeServer::run() {
    for (;;) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        {
            // A refusal is the daemon's own: the connection closed before any greeting.
            std::lock_guard lock(mutex_);
            if (script_[std::min<size_t>(static_cast<size_t>(accepted_), script_.size() - 1)].kind == Answer::refuse) {
                ++accepted_;
                ::close(fd);
                continue;
            }
        }
        ::send(fd, &HelperProtocol::greeting, 1, MSG_NOSIGNAL);
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // A connection closed without a word is no request (another process looking for a daemon on
        // this path): it takes no turn of the script.
        if (n <= 0) {
            ::close(fd);
            continue;
        }
        Answer a;
        {
            // Held before it is counted, so that answerHeld() after the count answers it.
            std::lock_guard lock(mutex_);
            a = script_[std::min<size_t>(static_cast<size_t>(accepted_), script_.size() - 1)];
            requests_.emplace_back(buffer, static_cast<size_t>(n));
            if (a.kind == Answer::hold) held_.push_back(fd);
            ++accepted_;
        }
        if (a.kind == Answer::hold) continue;
        if (a.kind == Answer::reply) ::send(fd, a.text.data(), a.text.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
}

}  // namespace helpertest
