#pragma once
// The general pasteboard: the system clipboard (Qt's clipboard while a Qt application object
// exists, else a store of this process). clearContents() empties it; setString() puts text of the
// plain-text type on it. Every change counts up changeCount().
//
// Thread: main thread only.

#include <optional>
#include <string>

namespace ui {

class Pasteboard {
public:
    static constexpr const char* stringType = "public.utf8-plain-text";

    static Pasteboard& general();

    // Answers the new change count.
    long clearContents();
    // Answers whether the text was put on the pasteboard (only the plain-text type is known).
    bool setString(const std::string& text, const std::string& type = stringType);
    std::optional<std::string> stringForType(const std::string& type = stringType) const;
    long changeCount() const { return changeCount_; }

private:
    Pasteboard() = default;
    long changeCount_ = 0;
    std::optional<std::string> local_;  // without a Qt application
};

}  // namespace ui
