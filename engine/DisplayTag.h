#pragma once
// The tag that marks a display as the program's own virtual display: the vendor and serial numbers
// written into its descriptor, and compared when it is looked for among the online displays. One
// definition, so the writer and the finder can never disagree. A real display carrying the same two
// numbers would be taken for ours; the values spell "TVRL" and "DUCK" to make that unlikely.

#include <cstdint>

namespace DisplayTag {

inline constexpr std::uint32_t vendor = 0x5456524C;  // "TVRL"
inline constexpr std::uint32_t serial = 0x4455434B;  // "DUCK"

}  // namespace DisplayTag
