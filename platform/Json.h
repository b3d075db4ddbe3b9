#pragma once
// JSON values and the platform's text layouts.
//
// Values are nlohmann::json: integers, doubles and Booleans stay distinct kinds; object keys are kept
// sorted (byte order). parseJson() never throws: malformed text gives nullopt, and so does text
// nested deeper than 512 arrays or objects (a hostile file must not exhaust the stack). Large
// integers are kept exact (signed or unsigned 64-bit).
//
// writeJson() produces the layouts the system compares byte for byte:
//  - compact: {"a":1,"b":[true,null]}
//  - pretty: two-space indent and "key" : value, as the platform's writer lays it out
//  - slashes escaped as "\/" unless `escapeSlashes` is false
//  - an empty array or object keeps its two line breaks when pretty: "[\n\n  ]" at depth one
//  - whole-valued doubles below 1e15 without a fraction (8, not 8.0; so 8.0 reads back as the
//    integer 8: readers of numbers take either kind); others in the shortest text that reads back
//    the same double (0.1, 2.5e-07, 1e+300); non-ASCII text as plain UTF-8, controls as \n, \t,
//    \u001f...; no final line break
// Keys are always sorted. Like the platform's writer, writeJson() refuses what JSON cannot hold:
// a number that is not finite, a string that is not valid UTF-8 or nesting deeper than 512 throws
// std::invalid_argument, so a caller writes nothing rather than a corrupt file.
// Thread safety: pure functions.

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
// Parses like parseJson(), but a number that writeJson() would not write back as it stands (an
// integer beyond 64 bits, 1.50, 1e2, -0.0) is kept as a raw number: a value that holds the
// number's own text and is written back exactly so. For documents of someone else's that we change
// in part and write back whole; such a number is no JSON number to the code (isRawNumber() tells).
std::optional<Json> parseJsonKeepingNumbers(const std::string& text);
bool isRawNumber(const Json& value);
std::string writeJson(const Json& value, JsonStyle style = {});
// How writeJson() writes a double (also the text of a stored double read as a string).
std::string formatJsonDouble(double d);

}  // namespace platform
