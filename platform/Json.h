#pragma once
// JSON values and the platform's text layouts.
//
// Values are nlohmann::json: integers, doubles and Booleans stay distinct kinds; object keys are kept
// sorted (byte order). parseJson() never throws: malformed text gives nullopt. Large integers are
// kept exact (signed or unsigned 64-bit).
//
// writeJson() produces the layouts the system compares byte for byte:
//  - compact: {"a":1,"b":[true,null]}
//  - pretty: two-space indent and "key" : value, as the platform's writer lays it out
//  - slashes escaped as "\/" unless `escapeSlashes` is false
// Keys are always sorted. Thread safety: pure functions.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace platform {

using Json = nlohmann::json;

struct JsonStyle {
    bool pretty = false;
    bool escapeSlashes = true;
};

std::optional<Json> parseJson(const std::string& text);
std::string writeJson(const Json& value, JsonStyle style = {});

}  // namespace platform
