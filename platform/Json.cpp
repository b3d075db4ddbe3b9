#include "platform/Json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

namespace platform {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is malformed.
size_t utf8Length(const std::string& s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n;
    char32_t cp;
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not text.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return n;
}

// Deeper nesting than this is refused both ways, as the platform's reader refuses it: values are
// walked recursively (copies, comparisons, our writer), and a hostile file must not overflow the
// stack.
constexpr int kMaxDepth = 512;

// True when the brackets of the text nest deeper than kMaxDepth (brackets inside strings do not
// count). Runs before the parser so that no deep value is ever built.
bool nestsTooDeep(const std::string& text) {
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// A raw number is a binary value of this subtype holding the number's text.
constexpr std::uint64_t kRawNumberSubtype = 0x4e;

// Builds the value of a document as parse() does, but keeps the text of a number that would not
// be written back as it stands. Containers are filled in place: a pointer to an enclosing
// container stays valid, since only the innermost one ever grows.
class KeepingNumbers : public nlohmann::json_sax<Json> {
public:
    explicit KeepingNumbers(Json& root) : root_(root) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool b) override { return put(b); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t& text) override {
        if (std::isfinite(v) && formatJsonDouble(v) == text) return put(v);
        return put(Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawNumberSubtype));
    }
    bool string(string_t& s) override { return put(std::move(s)); }
    bool binary(binary_t& b) override { return put(Json::binary(std::move(b))); }
    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    Json* place(Json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        Json& slot = parent[key_];  // a key given twice: the later value wins, as parse() has it
        slot = std::move(v);
        return &slot;
    }
    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(Json&& container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    Json& root_;
    std::vector<Json*> stack_;
    std::string key_;
};

class Writer {
public:
    explicit Writer(JsonStyle style) : style_(style) {}

    void value(const Json& v, int depth) {
        if (depth > kMaxDepth) throw std::invalid_argument("JSON: a value is nested too deeply");
        switch (v.type()) {
        case Json::value_t::null: out_ += "null"; break;
        case Json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out_ += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out_ += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: out_ += formatJsonDouble(v.get<double>()); break;
        case Json::value_t::string: string(v.get_ref<const std::string&>()); break;
        case Json::value_t::array: container(v, depth, '[', ']'); break;
        case Json::value_t::object: container(v, depth, '{', '}'); break;
        case Json::value_t::binary:
            if (isRawNumber(v)) {
                const auto& text = v.get_binary();
                out_.append(text.begin(), text.end());
                break;
            }
            throw std::invalid_argument("JSON: a value of this kind cannot be written");
        case Json::value_t::discarded: throw std::invalid_argument("JSON: a value of this kind cannot be written");
        }
    }

    std::string take() { return std::move(out_); }

private:
    // The platform's pretty layout: the opening bracket, a line break, one member per line at the
    // next indent, a line break and the closing bracket at the current indent. An empty container
    // keeps both line breaks, so it spans two lines with an empty one between.
    void container(const Json& v, int depth, char open, char close) {
        out_ += open;
        if (style_.pretty) out_ += '\n';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out_ += style_.pretty ? ",\n" : ",";
            first = false;
            if (style_.pretty) indent(depth + 1);
            if (v.is_object()) {
                string(it.key());
                out_ += style_.pretty ? " : " : ":";
            }
            value(*it, depth + 1);
        }
        if (style_.pretty) {
            out_ += '\n';
            indent(depth);
        }
        out_ += close;
    }

    void indent(int depth) { out_.append(size_t(depth) * 2, ' '); }

    void string(const std::string& s) {
        out_ += '"';
        for (size_t i = 0; i < s.size();) {
            unsigned char c = static_cast<unsigned char>(s[i]);
            if (c >= 0x80) {
                size_t n = utf8Length(s, i);
                if (n == 0) throw std::invalid_argument("JSON: a string is not valid UTF-8");
                out_.append(s, i, n);
                i += n;
                continue;
            }
            switch (c) {
            case '"': out_ += "\\\""; break;
            case '\\': out_ += "\\\\"; break;
            case '/': out_ += style_.escapeSlashes ? "\\/" : "/"; break;
            case '\b': out_ += "\\b"; break;
            case '\f': out_ += "\\f"; break;
            case '\n': out_ += "\\n"; break;
            case '\r': out_ += "\\r"; break;
            case '\t': out_ += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out_ += buf;
                } else {
                    out_ += char(c);
                }
            }
            ++i;
        }
        out_ += '"';
    }

    JsonStyle style_;
    std::string out_;
};

}  // namespace

std::string formatJsonDouble(double d) {
    if (!std::isfinite(d)) throw std::invalid_argument("JSON: a number is not finite");
    // Whole values are written without a fraction (8, not 8.0), as the platform's writer does.
    if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<long long>(d));
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, d);  // shortest text that reads back the same
    return std::string(buf, res.ptr);
}

std::optional<Json> parseJson(const std::string& text) {
    if (nestsTooDeep(text)) return std::nullopt;
    try {
        Json v = Json::parse(text, nullptr, /*allow_exceptions=*/false);
        if (v.is_discarded()) return std::nullopt;
        return v;
    } catch (...) {
        // parse() does not throw with exceptions off; this only guards against allocation failure.
        return std::nullopt;
    }
}

std::optional<Json> parseJsonKeepingNumbers(const std::string& text) {
    if (nestsTooDeep(text)) return std::nullopt;
    try {
        Json root;
        KeepingNumbers builder(root);
        if (!Json::sax_parse(text, &builder, Json::input_format_t::json, /*strict=*/true)) return std::nullopt;
        return root;
    } catch (...) {
        return std::nullopt;
    }
}

bool isRawNumber(const Json& value) {
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kRawNumberSubtype;
}

std::string writeJson(const Json& value, JsonStyle style) {
    Writer w(style);
    w.value(value, 0);
    return w.take();
}

}  // namespace platform
