// simmac verbs of the simulated user working the application's interface (sim/SimUIScripting.h):
//
//   simmac click-menu TITLE [TITLE...]   the user chooses the row of that title in the running
//                                        application's status menu (then the row of its submenu,
//                                        and so on), opening the menu or in the menu already open;
//                                        waits for the application's answer (1, saying why, when it
//                                        refuses: no such row, an alert open; or when no answer
//                                        comes within answerTimeout)
//   simmac click-control NAME            the user clicks the shown button of that objectName in the
//                                        running application's windows; answered at once
//   simmac read-control NAME             prints the text each shown control of that objectName
//                                        shows, one line each (the Activity panel's cards repeat
//                                        theirs); waits for the application's answer (1 when none
//                                        comes within answerTimeout, or no shown control has it)

#include "sim/SimUIScripting.h"
#include "sim/simmac/Commands.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <optional>
#include <poll.h>

namespace sim::simmac {
namespace {

constexpr std::chrono::seconds answerTimeout{10};

// Waits for the application's answer to a request made after `watch` was set up: `answered` looks
// at the state and returns the exit status once the answer is there. 1, and a line saying so, when
// none comes within answerTimeout.
template <typename Answered>
int awaitAnswer(MachineWatch& watch, Answered answered) {
    const auto deadline = std::chrono::steady_clock::now() + answerTimeout;
    for (;;) {
        if (const std::optional<int> status = answered(Machine::read())) return *status;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || watch.gone()) break;
        if (watch.fd() < 0) {
            // Without a watch, look again now and then.
            ::poll(nullptr, 0, static_cast<int>(std::min<long long>(left.count(), 100)));
            continue;
        }
        pollfd fd{watch.fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) > 0) (void)watch.drain();
    }
    std::cerr << "simmac: the application did not answer (is it running?)\n";
    return 1;
}

int clickMenu(const std::vector<std::string>& path) {
    MachineWatch watch;  // before the request, so the answer's change cannot slip past
    const long long id = SimUIScripting::requestMenuClick(path);
    return awaitAnswer(watch, [&](const Json& state) -> std::optional<int> {
        const auto answer = SimUIScripting::menuClickAnswer(state, id);
        if (!answer) return std::nullopt;
        if (!*answer) return 0;
        std::cerr << "simmac: " << **answer << "\n";
        return 1;
    });
}

const Registration clickMenuCommand(Command{"click-menu", "simmac click-menu TITLE [TITLE...]",
                                            [](const std::vector<std::string>& args) {
                                                if (args.empty()) return usageError("simmac click-menu TITLE [TITLE...]");
                                                for (const auto& title : args)
                                                    if (title.empty())
                                                        return usageError("simmac click-menu TITLE [TITLE...]");
                                                return clickMenu(args);
                                            }});

const Registration clickControl(Command{"click-control", "simmac click-control NAME",
                                        [](const std::vector<std::string>& args) {
                                            if (args.size() != 1 || args[0].empty())
                                                return usageError("simmac click-control NAME");
                                            SimUIScripting::requestControl(platform::ControlRequest::Action::click,
                                                                           args[0]);
                                            return 0;
                                        }});

int readControl(const std::string& name) {
    MachineWatch watch;
    const long long id = SimUIScripting::requestControl(platform::ControlRequest::Action::read, name);
    return awaitAnswer(watch, [&](const Json& state) -> std::optional<int> {
        const auto answer = SimUIScripting::controlReadAnswer(state, id);
        if (!answer) return std::nullopt;
        if (!answer->found) {
            std::cerr << "simmac: no shown control named " << name << "\n";
            return 1;
        }
        std::cout << answer->text << "\n";
        return 0;
    });
}

const Registration readControlCommand(Command{"read-control", "simmac read-control NAME",
                                              [](const std::vector<std::string>& args) {
                                                  if (args.size() != 1 || args[0].empty())
                                                      return usageError("simmac read-control NAME");
                                                  return readControl(args[0]);
                                              }});

}  // namespace
}  // namespace sim::simmac
