/*
 * Decides whether a line is one whole JSON object, through either of two simdjson parsers. The DOM
 * path parses the whole line at once, then looks at the root's type. On-Demand parses lazily, so
 * that path recurses through walkObject and walk, reading each key and value to bring out its
 * errors, and the first failure ends it with false. Both parsers reuse their buffers between
 * calls, so one LineCheck must not be shared by threads at once.
 */
#include "bench/floor/JsonLineCheck.h"

#include <simdjson.h>

#include <string>
#include <string_view>

namespace benchfloor {

namespace {

namespace od = simdjson::ondemand;

bool walk(simdjson::simdjson_result<od::value> result);

// Takes an object rather than a value so that accepts can start it on the document's root.
// Unescaping the key is what checks its escapes.
bool walkObject(od::object object) {
    for (auto member : object) {
        std::string_view key;
        if (member.unescaped_key().get(key) || !walk(member.value())) return false;
    }
    return true;
}

bool walk(simdjson::simdjson_result<od::value> result) {
    od::value value;
    od::json_type type;
    // get() returns an error code, zero on success, so a true condition here means failure.
    if (std::move(result).get(value) || value.type().get(type)) return false;
    switch (type) {
    case od::json_type::object: {
        od::object object;
        return !value.get_object().get(object) && walkObject(object);
    }
    case od::json_type::array: {
        od::array array;
        if (value.get_array().get(array)) return false;
        for (auto element : array)
            if (!walk(element)) return false;
        return true;
    }
    case od::json_type::string: {
        std::string_view text;
        return !value.get_string().get(text);
    }
    case od::json_type::number: {
        od::number number;
        return !value.get_number().get(number);
    }
    case od::json_type::boolean: {
        bool flag;
        return !value.get_bool().get(flag);
    }
    case od::json_type::null: return value.is_null();
    }
    return false;
}

}  // namespace

bool runs() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("pclmul"); }
size_t padding() { return simdjson::SIMDJSON_PADDING; }
struct LineCheck::Parsers {
    simdjson::dom::parser dom;
    od::parser onDemand;
};

LineCheck::LineCheck(Parser parser) : parser_(parser), parsers_(std::make_unique<Parsers>()) {}
// Defined here because unique_ptr needs the complete Parsers to delete it.
LineCheck::~LineCheck() = default;

// On-Demand's code is this file's own, built for the way the compiler was told of; the DOM parser's
// is the library's, chosen when it starts.
const char* LineCheck::implementation() const {
    // Static, so the pointer returned from c_str() outlives the call.
    static const std::string dom = simdjson::get_active_implementation()->name();
    return parser_ == Parser::dom ? dom.c_str() : SIMDJSON_STRINGIFY(SIMDJSON_BUILTIN_IMPLEMENTATION);
}

bool LineCheck::accepts(const char* line, size_t length, size_t capacity) {
    if (parser_ == Parser::dom) {
        simdjson::dom::element root;
        // The false turns off simdjson's copy into a padded buffer: the line is read in place, so
        // the caller must supply the padding.
        return !parsers_->dom.parse(line, length, false).get(root) && root.is_object();
    }
    od::document document;
    od::object object;
    if (parsers_->onDemand.iterate(line, length, capacity).get(document) || document.get_object().get(object) ||
        !walkObject(object))
        return false;
    // Nothing may follow the object: past its end there is no location left.
    const char* after = nullptr;
    // For `{"a":1} 2` the location is still found, at the 2, so the line is refused.
    return document.current_location().get(after) != simdjson::SUCCESS;
}

}  // namespace benchfloor
