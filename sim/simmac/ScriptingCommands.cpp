// simmac verbs of the simulated user working the application's interface (sim/SimUIScripting.h):
//
//   simmac click-menu TITLE [TITLE...]   the user opens the running application's status menu and
//                                        chooses the row of that title (then the row of its
//                                        submenu, and so on); answered at once, acted on by the
//                                        application when it sees it

#include "sim/SimUIScripting.h"
#include "sim/simmac/Commands.h"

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

}  // namespace
}  // namespace sim::simmac
