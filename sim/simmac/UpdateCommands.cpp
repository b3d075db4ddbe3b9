// simmac verbs and status keys of the update feed:
//
//   simmac update offer VERSION|none   the feed offers VERSION (or nothing)
//   simmac update fail TEXT | ok       fault switch: every check fails with TEXT, or works again
//
// Status: "updateOffered" (the offered version or null) and "updateChecks" ({"background": n,
// "user": n}, the checks the updater made).

#include "sim/UpdateFeed.h"
#include "sim/simmac/Commands.h"

namespace sim::simmac {
namespace {

const std::string kUsage = "simmac update offer VERSION|none | simmac update fail TEXT|ok";

const Registration update(Command{"update", kUsage, [](const std::vector<std::string>& args) {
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
}));

}  // namespace
}  // namespace sim::simmac
