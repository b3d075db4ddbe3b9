#pragma once
// The form of an address the system hands to the workspace: scheme ":" rest, the scheme a letter
// followed by letters, digits, "+", "-" or ".", something after the colon, and no white space or
// control character anywhere. Pure; any thread.

#include <algorithm>
#include <cctype>
#include <string_view>

namespace platform {

inline bool isWellFormedURL(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= url.size()) return false;
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
    for (std::size_t i = 1; i < colon; ++i) {
        const unsigned char c = static_cast<unsigned char>(url[i]);
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return std::none_of(url.begin(), url.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
}

}  // namespace platform
