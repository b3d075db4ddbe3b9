/*
 * Turns a press or key on a non-editable combo box into a menu built from its items. The event
 * filter decides whether the event opens the menu, open() builds it and places it over the button,
 * and each row's action writes the choice back to the combo box. The menu is built anew at each
 * opening, so no state is kept between openings.
 */
#include "platform/ui/QtPopUpButton.h"

#include "platform/ui/QtGuard.h"

#include <QAbstractItemModel>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QStyle>
#include <QStyleOptionComboBox>

namespace ui::qt {

std::shared_ptr<Menu> PopUpMenus::menuFor(QComboBox& popup) {
    auto menu = Menu::make();
    menu->setAutoenablesItems(false);
    // pixelSize() is -1 for a font set in points; the system size then stands in.
    const int px = popup.font().pixelSize();
    menu->setFont(Font::systemFont(px > 0 ? px : Font::systemFontSize));
    const QAbstractItemModel* model = popup.model();
    // The row actions hold this guarded pointer because the combo box can be destroyed while its
    // menu is open.
    const QPointer<QComboBox> guard(&popup);
    for (int i = 0; i < popup.count(); ++i) {
        auto item = MenuItem::make(popup.itemText(i).toStdString(), [guard, i](MenuItem&) {
            if (!guard) return;  // the window went while its menu was open
            guard->setCurrentIndex(i);
            emit guard->activated(i);
            emit guard->textActivated(guard->itemText(i));
        });
        const QModelIndex index = model->index(i, popup.modelColumn(), popup.rootModelIndex());
        item->setEnabled(model->flags(index) & Qt::ItemIsEnabled);
        item->setState(i == popup.currentIndex() ? ControlState::on : ControlState::off);
        if (const QIcon icon = popup.itemIcon(i); !icon.isNull()) {
            const QSize size = popup.iconSize();
            // The closure holds its own copies of icon and size, and draws the pixmap at whatever
            // scale is asked for.
            item->setImage(std::make_shared<Image>(Size{double(size.width()), double(size.height())}, false,
                                                   [icon, size](double scale) { return icon.pixmap(size, scale).toImage(); }));
        }
        // One row per item, in order, keeps row and item indexes equal; open() looks up the
        // current row by that index.
        menu->addItem(item);
    }
    return menu;
}

bool PopUpMenus::open(QComboBox& popup) {
    auto menu = menuFor(popup);
    const auto current = menu->itemAtIndex(popup.currentIndex());
    QStyleOptionComboBox option;
    option.initFrom(&popup);
    option.subControls = QStyle::SC_All;
    const QRect field = popup.style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, &popup);
    if (!current) {
        // Nothing chosen yet: the menu hangs from the button's lower edge.
        const QPoint corner = popup.mapToGlobal(QPoint(0, 0));
        return menu->popUp(Rect{double(corner.x()), double(corner.y()), double(popup.width()), double(popup.height())});
    }
    // The label draws its icon 2 points and its text 1 point into the edit field.
    const int inset = popup.itemIcon(popup.currentIndex()).isNull() ? 1 : 2;
    // With field.left() 8 and a height of 24, a text-only item gives the local point (9, 12), one
    // with an icon (10, 12).
    const QPoint at = popup.mapToGlobal(QPoint(field.left() + inset, popup.height() / 2));
    return menu->popUpPositioningItem(current, {double(at.x()), double(at.y())});
}

bool PopUpMenus::eventFilter(QObject* watched, QEvent* event) {
    auto* popup = qobject_cast<QComboBox*>(watched);
    if (!popup || popup->isEditable() || !popup->isEnabled()) return false;
    bool opens = false;
    // Qt sends a double click in place of the second press, so both must open the menu.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
        opens = static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton;
    } else if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return stays the window's (its default button); the arrows open the menu rather than
        // step through the items unseen.
        opens = key->modifiers() == Qt::NoModifier &&
                (key->key() == Qt::Key_Space || key->key() == Qt::Key_Up || key->key() == Qt::Key_Down);
    }
    if (!opens) return false;
    guarded("opening a pop-up button's menu", [popup] { open(*popup); });
    // Consuming the event keeps the combo box from also opening Qt's own list.
    return true;
}

}  // namespace ui::qt
