#pragma once
// Checks that a line is one JSON object to its end, with simdjson: its DOM parser, or On-Demand
// stepping into every value and reading it, so that every byte is checked. A check keeps its parser
// from line to line. A line's `capacity` is the bytes readable from it on: at least its length and
// simdjson's padding. Built for AVX2, simdjson's fastest way on this machine; runs() says whether
// this processor has it. Only the count bench's floor uses these.
#include <cstddef>
#include <memory>

namespace benchfloor {

bool runs();
// The bytes simdjson reads past a line.
size_t padding();

enum class Parser { dom, onDemand };

class LineCheck {
public:
    explicit LineCheck(Parser parser);
    ~LineCheck();
    bool accepts(const char* line, size_t length, size_t capacity);
    // The way the parser searches bytes, as simdjson names it.
    const char* implementation() const;

private:
    struct Parsers;
    Parser parser_;
    std::unique_ptr<Parsers> parsers_;
};

}  // namespace benchfloor
