#pragma once
// Text in runs, each with its own font and colour: the attributed titles of menu rows and labels.
// A run without a font takes the font of the place it is shown in; without a colour, that place's
// text colour. Empty runs are dropped when appended. Plain values; any thread.

#include "platform/ui/Color.h"
#include "platform/ui/Font.h"

#include <optional>
#include <string>
#include <vector>

namespace ui {

struct TextRun {
    std::string text;  // UTF-8
    std::optional<Font> font;
    std::optional<Color> color;

    bool operator==(const TextRun&) const = default;
};

class AttributedString {
public:
    AttributedString() = default;
    explicit AttributedString(std::string text, std::optional<Font> font = std::nullopt,
                              std::optional<Color> color = std::nullopt) {
        append(std::move(text), std::move(font), std::move(color));
    }

    AttributedString& append(TextRun run) {
        if (!run.text.empty()) runs_.push_back(std::move(run));
        return *this;
    }
    AttributedString& append(std::string text, std::optional<Font> font = std::nullopt,
                             std::optional<Color> color = std::nullopt) {
        return append(TextRun{std::move(text), std::move(font), std::move(color)});
    }
    AttributedString& append(const AttributedString& other) {
        for (const TextRun& r : other.runs_) append(r);
        return *this;
    }

    const std::vector<TextRun>& runs() const { return runs_; }
    // The plain text of every run together.
    std::string string() const {
        std::string s;
        for (const TextRun& r : runs_) s += r.text;
        return s;
    }
    bool empty() const { return runs_.empty(); }

    bool operator==(const AttributedString&) const = default;

private:
    std::vector<TextRun> runs_;
};

}  // namespace ui
