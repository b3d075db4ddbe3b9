// simmac verbs of the simulated user working the application's interface (sim/SimUIScripting.h):
//
//   simmac click-menu TITLE [TITLE...]   the user opens the running application's status menu and
//                                        chooses the row of that title (then the row of its
//                                        submenu, and so on); answered at once, acted on by the
//                                        application when it sees it
//   simmac click-control NAME            the user clicks the shown button of that objectName in the
//                                        running application's windows; answered at once
//   simmac read-control NAME             prints the text the shown control of that objectName
//                                        shows; waits for the application's answer (1 when none
//                                        comes within readTimeout, or no shown control has it)

#include "sim/SimUIScripting.h"
#include "sim/simmac/Commands.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <poll.h>

namespace sim::simmac {
namespace {

const Registration clickMenu(Command{"click-menu", "simmac click-menu TITLE [TITLE...]",
                                     [](const std::vector<std::string>& args) {
                                         if (args.empty()) return usageError("simmac click-menu TITLE [TITLE...]");
                                         for (const auto& title : args)
                                             if (title.empty()) return usageError("simmac click-menu TITLE [TITLE...]");
                                         SimUIScripting::requestMenuClick(args);
                                         return 0;
                                     }});

const Registration clickControl(Command{"click-control", "simmac click-control NAME",
                                        [](const std::vector<std::string>& args) {
                                            if (args.size() != 1 || args[0].empty())
                                                return usageError("simmac click-control NAME");
                                            SimUIScripting::requestControl(platform::ControlRequest::Action::click,
                                                                           args[0]);
                                            return 0;
                                        }});

constexpr std::chrono::seconds readTimeout{10};

int readControl(const std::string& name) {
    MachineWatch watch;  // before the request, so the answer's change cannot slip past
    const long long id = SimUIScripting::requestControl(platform::ControlRequest::Action::read, name);
    const auto deadline = std::chrono::steady_clock::now() + readTimeout;
    for (;;) {
        if (const auto answer = SimUIScripting::controlReadAnswer(Machine::read(), id)) {
            if (!answer->found) {
                std::cerr << "simmac: no shown control named " << name << "\n";
                return 1;
            }
            std::cout << answer->text << "\n";
            return 0;
        }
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

const Registration readControlCommand(Command{"read-control", "simmac read-control NAME",
                                              [](const std::vector<std::string>& args) {
                                                  if (args.size() != 1 || args[0].empty())
                                                      return usageError("simmac read-control NAME");
                                                  return readControl(args[0]);
                                              }});

}  // namespace
}  // namespace sim::simmac
