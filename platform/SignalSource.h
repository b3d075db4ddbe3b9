#pragma once
// A signal delivered as an event on the main run loop (common modes), through signalfd.
//
// Signals are named, never numbered ("SIGUSR1"). Linux has no SIGINFO; the name "SIGINFO" maps to
// SIGPWR here. Creating a source blocks the signal for the whole process so that its default action
// no longer happens; call blockSignalsEarly() at the start of main, before any thread exists, so that
// no thread can take the signal instead (serial-queue threads block every signal themselves).
// Unknown names, SIGKILL and SIGSTOP throw std::invalid_argument.
//
// Do not set a signal's disposition to SIG_IGN: an ignored signal is discarded before signalfd sees
// it (a source undoes an ignore in force when it is made); the blocking is what keeps the default
// action from happening. Several sources for one signal each get every delivery. The mask is
// inherited by child processes, so code that starts children must reset it in the child.
//
// Main-thread only.

#include <functional>
#include <initializer_list>
#include <string>

namespace platform {

// The number of a signal by its name ("SIGTERM"); -1 when unknown.
int signalNumber(const std::string& name);

// Blocks the named signals in the calling thread, which all later threads inherit.
void blockSignalsEarly(std::initializer_list<const char*> names);

class SignalSource {
public:
    SignalSource(const std::string& name, std::function<void()> handler);
    ~SignalSource();
    SignalSource(const SignalSource&) = delete;
    SignalSource& operator=(const SignalSource&) = delete;

private:
    int signo_;
    int fd_ = -1;
    int sourceId_ = -1;
    std::function<void()> handler_;
};

}  // namespace platform
