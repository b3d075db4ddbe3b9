// simmac verbs and status keys of the update feed:
//
//   simmac update offer VERSION|none   the feed offers VERSION (or nothing)
//   simmac update fail TEXT | ok       fault switch: every check fails with TEXT, or works again
//   simmac update due                  the updater's next scheduled background check is due now
//                                      (1 when it keeps no schedule: automatic checks are off)
//
// Status: "updateOffered" (the offered version or null), "updateChecks" ({"background": n,
// "user": n}, the checks the updater made) and "updateSchedule" ({"intervalSecs": s,
// "nextCheckAt": seconds since 1970} while the updater keeps a schedule, else null).

#include "platform/Clock.h"
#include "sim/UpdateFeed.h"
#include "sim/simmac/Commands.h"

#include <iostream>

namespace sim::simmac {
namespace {

const std::string kUsage = "simmac update offer VERSION|none | simmac update fail TEXT|ok | simmac update due";

// The running updater sees the change and checks at once.
int makeCheckDue() {
    bool scheduled = false;
    Machine::update([&](Json& state) {
        auto schedule = UpdateFeed::schedule(state);
        if (!schedule) return;
        scheduled = true;
        schedule->nextCheckAt = platform::Clock::current().wallNow();
        UpdateFeed::setSchedule(state, schedule);
    });
    if (scheduled) return 0;
    std::cerr << "simmac: the updater keeps no schedule: automatic checks are off\n";
    return 1;
}

const Registration update(Command{"update", kUsage, [](const std::vector<std::string>& args) {
                                      if (args.size() == 1 && args[0] == "due") return makeCheckDue();
                                      if (args.size() != 2 || args[1].empty()) return usageError(kUsage);
                                      if (args[0] == "offer") {
                                          Machine::update([&](Json& state) {
                                              UpdateFeed::setOffered(state, args[1] == "none"
                                                                                ? std::nullopt
                                                                                : std::optional<std::string>(args[1]));
                                          });
                                      } else if (args[0] == "fail") {
                                          Machine::update([&](Json& state) {
                                              UpdateFeed::setError(state, args[1] == "ok"
                                                                              ? std::nullopt
                                                                              : std::optional<std::string>(args[1]));
                                          });
                                      } else {
                                          return usageError(kUsage);
                                      }
                                      return 0;
                                  }});

const Registration status(StatusContributor([](const Json& state, Json& out) {
    const auto offered = UpdateFeed::offered(state);
    out["updateOffered"] = offered ? Json(*offered) : Json(nullptr);
    out["updateChecks"] = {{"background", UpdateFeed::checks(state, "background")},
                           {"user", UpdateFeed::checks(state, "user")}};
    const auto schedule = UpdateFeed::schedule(state);
    out["updateSchedule"] = schedule ? Json{{"intervalSecs", schedule->intervalSecs}, {"nextCheckAt", schedule->nextCheckAt}}
                                     : Json(nullptr);
}));

}  // namespace
}  // namespace sim::simmac
