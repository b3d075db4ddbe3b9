#pragma once
// Pop-up buttons as the platform has them: a combo box of the application that is not editable
// opens its items as a menu of the platform (QtMenu.h) in place of Qt's list: rounded, a check
// mark on the current item, in the button's font, placed so that the current item's content
// stands where the button shows its own. A click, Space or the up or down arrow opens it (Return
// stays the window's, for its default button); choosing a row selects that item and emits
// activated() and textActivated(), as a choice in Qt's list would; closing the menu without a
// choice changes nothing. Typing in the open menu selects as in any menu.
//
// The application's style (QtStyle.h) installs the filter on every combo box it polishes. Main
// thread only.

#include "platform/ui/Menu.h"

#include <QObject>

#include <memory>

class QComboBox;

namespace ui::qt {

class PopUpMenus : public QObject {
public:
    using QObject::QObject;

    // Opens `popup`'s menu over it and returns once it closed and a choice was applied; whether a
    // row was chosen.
    static bool open(QComboBox& popup);
    // The menu of `popup`'s items, the current one ticked; choosing row i selects item i.
    static std::shared_ptr<Menu> menuFor(QComboBox& popup);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace ui::qt
