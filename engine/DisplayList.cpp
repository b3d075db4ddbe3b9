#include "engine/DisplayList.h"

#include "platform/Displays.h"
#include "platform/Services.h"

#include <algorithm>

namespace DisplayList {
namespace {

using Getter = platform::DisplayError (platform::Displays::*)(std::span<platform::DisplayID>, std::uint32_t&);

std::vector<std::uint32_t> list(Getter get) {
    auto& displays = platform::Service<platform::Displays>::get();
    // The errors are ignored on purpose: a failed call leaves its count at 0, which lists nothing.
    std::uint32_t count = 0;
    (displays.*get)({}, count);
    if (count == 0) return {};
    std::vector<platform::DisplayID> ids(count);
    std::uint32_t listed = 0;
    (displays.*get)(ids, listed);
    ids.resize(std::min(listed, count));
    return ids;
}

}  // namespace

std::vector<std::uint32_t> online() { return list(&platform::Displays::getOnlineDisplayList); }
std::vector<std::uint32_t> active() { return list(&platform::Displays::getActiveDisplayList); }

}  // namespace DisplayList
