/*
 * Reads and writes plain text through Qt's clipboard or, without an application object, through
 * local_, choosing anew at each call. The change count covers clears and writes made through this
 * object.
 */
#include "platform/ui/Pasteboard.h"

#include "platform/RunLoop.h"

#include <QClipboard>
#include <QGuiApplication>

namespace ui {
namespace {

QClipboard* clipboard() { return QGuiApplication::instance() ? QGuiApplication::clipboard() : nullptr; }

}  // namespace

Pasteboard& Pasteboard::general() {
    static Pasteboard board;
    return board;
}

long Pasteboard::clearContents() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (auto* c = clipboard()) c->clear();
    // Dropped even when Qt's clipboard is in use, so text stored earlier without an application
    // cannot reappear.
    local_.reset();
    return ++changeCount_;
}

bool Pasteboard::setString(const std::string& text, const std::string& type) {
    TOVREL_ASSERT_MAIN_THREAD();
    if (type != stringType) return false;
    if (auto* c = clipboard())
        c->setText(QString::fromStdString(text));
    else
        local_ = text;
    ++changeCount_;
    return true;
}

std::optional<std::string> Pasteboard::stringForType(const std::string& type) const {
    if (type != stringType) return std::nullopt;
    if (auto* c = clipboard()) {
        const QString text = c->text();
        // A null string means there is no text; an empty one that is not null is returned as "".
        if (text.isNull()) return std::nullopt;
        return text.toStdString();
    }
    return local_;
}

}  // namespace ui
