#pragma once
// Menus on screen: QtMenuPresenter (the MenuPresenter of the application) runs a menu as a stack of
// popup windows, one per open menu level, inside a nested Qt event loop, and returns the row chosen.
//
// What a menu window shows of its model: rows in order with hidden rows and hidden separators left
// out (they take no space); the title, or the attributed title with each run in its font and
// semantic colour (resolved for the current appearance); a check mark for state on, a dash for
// mixed; the row's image (templates tinted in the text colour); the key equivalent ("⌘," "⌘Q")
// at the right; a chevron for a submenu. Disabled rows draw their plain text dimmed and cannot be
// chosen. The window follows its model while open (a row retitled, shown, hidden, or a submenu
// replaced shows at once), and a menu whose size changed is placed again as at its opening: the
// root kept on the screen, a submenu beside its parent, never over it.
//
// The user: the mouse highlights enabled rows and opens submenus on hover; a release or click on an
// enabled row without a submenu chooses it; a press outside every menu window closes the menu. A
// menu opened positioning an item (Menu::popUpPositioningItem) stands with that row highlighted at
// the location asked for; the release that ends the opening click does not choose the row under
// the pointer until the pointer has left it.
// Keys: Up/Down move the highlight, Right/Left open and close a submenu, Return chooses, Escape
// closes the whole menu from any level; Command (Ctrl or Meta here) with a key performs the matching key equivalent of
// the open menu (Menu::itemForKeyEquivalent), closing it. Typing selects: the letters typed within
// typeSelectSecs of each other highlight the first enabled row of the deepest open menu whose
// title starts with them, ignoring case and any glyph before the title's first letter or digit;
// a pause longer than that starts a new search, and Return then chooses the row. Time is the
// platform clock's (a test's virtual clock moves it).
//
// A submenu's delegate is told when its window opens and closes. Main thread only.

#include "platform/ui/Geometry.h"
#include "platform/ui/Menu.h"

#include <QEvent>
#include <QFont>
#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

class QEventLoop;
class QKeyEvent;

namespace ui {

class MenuSession;

class MenuWindow : public QWidget {
public:
    static constexpr int rowHeight = 22;
    static constexpr int separatorHeight = 11;
    static constexpr int verticalPadding = 5;
    static constexpr int leftInset = 22;   // the check-mark column
    static constexpr int rightInset = 16;
    static constexpr int keyGap = 32;      // between a title and its key equivalent or chevron
    static constexpr int minimumWidth = 120;

    MenuWindow(std::shared_ptr<Menu> menu, MenuSession* session);
    ~MenuWindow() override;

    Menu& menu() const { return *menu_; }
    const std::shared_ptr<Menu>& menuRef() const { return menu_; }

    // The visible rows with their rectangles in this window.
    struct Row {
        std::shared_ptr<MenuItem> item;
        QRect rect;
    };
    std::vector<Row> rows() const;
    std::shared_ptr<MenuItem> itemAt(QPoint local) const;
    QRect rectOf(const MenuItem& item) const;

    const std::shared_ptr<MenuItem>& highlighted() const { return highlighted_; }
    void setHighlighted(std::shared_ptr<MenuItem> item);
    void moveHighlight(int step);

    // Recomputes the size from the model, keeping the top-left corner.
    void relayout();
    // The font of a row's title where its runs name none.
    QFont rowFont() const;

    // Leaves the session (a window closed while its session runs on): from then on it only follows
    // its model.
    void detach() { session_ = nullptr; }

    // The window as drawn now (tests, screenshots).
    QImage render();
    // A menu drawn without running it (screenshots): `highlight` is drawn highlighted.
    static QImage renderMenu(const std::shared_ptr<Menu>& menu, const std::shared_ptr<MenuItem>& highlight = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    QSize layoutSize() const;

    std::shared_ptr<Menu> menu_;
    MenuSession* session_;
    std::shared_ptr<MenuItem> highlighted_;
    Listeners::Id listener_;
};

// One run of a menu: its windows, the nested event loop and the outcome.
class MenuSession {
public:
    MenuSession(std::shared_ptr<Menu> root, const Rect& anchor);
    ~MenuSession();
    MenuSession(const MenuSession&) = delete;
    MenuSession& operator=(const MenuSession&) = delete;

    // Shows the root and runs until the menu closes; the chosen row or nullptr.
    std::shared_ptr<MenuItem> run();
    void finish(std::shared_ptr<MenuItem> chosen);

    // The open windows, the root first (tests).
    const std::vector<MenuWindow*>& windows() const { return windows_; }
    // The session running now, or nullptr (tests inspect the open menu through it).
    static MenuSession* current();

    // Letters typed longer apart than this start a new search.
    static constexpr double typeSelectSecs = 1.0;

    // For the windows.
    void hovered(MenuWindow& window, const std::shared_ptr<MenuItem>& item);
    void chose(MenuWindow& window, const std::shared_ptr<MenuItem>& item);
    void mouse(QEvent::Type type, QPoint global, Qt::MouseButton button);
    void key(QKeyEvent& event);
    void menuChanged(MenuWindow& window);
    void windowHidden(MenuWindow& window);

private:
    int depthOf(const MenuWindow& window) const;
    void openSubmenu(MenuWindow& parent, const std::shared_ptr<MenuItem>& item);
    // Moves the window at `depth` to where it belongs at its size: the root under its opener, a
    // submenu beside its parent's highlighted row; both kept on the screen.
    void place(int depth);
    void closeBelow(int depth);
    MenuWindow* windowAt(QPoint global) const;
    // Adds `text` to what was typed (or starts anew after a pause) and highlights the row it names.
    void typeSelect(MenuWindow& window, const QString& text);

    std::shared_ptr<Menu> root_;
    Rect anchor_;
    QPoint opener_;  // the root's top-left corner before it is kept on the screen
    std::vector<MenuWindow*> windows_;
    std::shared_ptr<MenuItem> chosen_;
    bool finished_ = false;
    QEventLoop* loop_ = nullptr;
    MenuSession* previous_;
    QString typed_;
    double typedAt_ = 0;
    std::shared_ptr<MenuItem> underOpening_;  // the row under the pointer as the menu opened
};

class QtMenuPresenter : public MenuPresenter {
public:
    std::shared_ptr<MenuItem> track(Menu& menu, const Rect& anchor) override;
    void cancel(Menu& menu) override;
    bool finish(Menu& menu, std::shared_ptr<MenuItem> chosen) override;
};

// "⌘Q", "⌘,", "⇧⌘S": the platform's form of a key equivalent ("" for none).
std::string keyEquivalentText(const MenuItem& item);

}  // namespace ui
