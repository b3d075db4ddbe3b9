#pragma once
// The online and active display lists, read the way the platform hands them out: counted first,
// then listed with room for that many. A display that appears between the two calls is not listed;
// a call that fails lists nothing. Main thread only.

#include <cstdint>
#include <vector>

namespace DisplayList {

std::vector<std::uint32_t> online();
std::vector<std::uint32_t> active();

}  // namespace DisplayList
