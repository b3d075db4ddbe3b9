// The Activity panel: the popover and its refresh (ActivitySourcesPopover) and the content it shows
// (ActivitySourcesContentVC, private to this file), built from Qt widgets inside the popover.
//
// Every label's objectName says what it is ("header", "card" with its "title" and "detail",
// "napLine"), and each carries its shown text in its "text" property. A card's title and its detail
// are one line each where they would be wider than the panel: the title cut at the tail with an
// ellipsis, the detail without its fields of least worth, an ellipsis in their place
// (SessionPresenter::fitDetail), so that no figure is ever cut; the detail carries its whole text
// in "wholeText". The cards stand in a list of their own ("cards")
// that scrolls where the screen has no room for all of them.

#include "app/ActivitySourcesPopover.h"

#include "platform/Clock.h"
#include "platform/ui/Application.h"
#include "platform/ui/Color.h"
#include "platform/ui/Font.h"
#include "platform/ui/QtDrawing.h"
#include "platform/ui/StatusBar.h"
#include "sources/SessionPresenter.h"
#include "windows/Controls.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>
#include <functional>

ui::Color dotColorOf(const ActivitySourceSession& session) {
    switch (SessionPresenter::dotColor(session)) {
    case SessionPresenter::DotColor::systemGreen: return ui::Color::systemGreenColor();
    case SessionPresenter::DotColor::systemOrange: return ui::Color::systemOrangeColor();
    case SessionPresenter::DotColor::systemGray: return ui::Color::systemGrayColor();
    }
    return ui::Color::systemGrayColor();
}

namespace {

constexpr double panelWidth = 256.0;
constexpr int insetTop = 12, insetLeft = 14, insetBottom = 12, insetRight = 14;
constexpr int rowSpacing = 12;
constexpr int cardSpacing = 2;

QColor resolved(const ui::Color& color) {
    return ui::qt::toQColor(color, ui::Application::shared().effectiveAppearance());
}

// A plain label in a semantic colour, which follows a switch of the appearance at once.
windowkit::Label* plainLabel(const QString& text, const ui::Font& font, const ui::Color& color, const char* name) {
    auto* label = new windowkit::Label(text.toStdString());
    label->setObjectName(name);
    label->setModelFont(font);
    label->setTextColor(color);
    return label;
}

// One line of up to two runs (a lead, such as a dot, and a text) in their own fonts and colours on
// one baseline, the text cut at the tail with an ellipsis when the line is wider than the room it
// is given, or first shortened by `shorten` (the text for a room in pixels) where one is given.
// Its "text" property is the line as shown.
class ElidedLine : public QWidget {
public:
    using Shorten = std::function<QString(const QFont& font, int room)>;
    ElidedLine(const char* name, const QString& lead, const ui::Font& leadFont, const ui::Color& leadColor,
               const QString& text, const ui::Font& textFont, const ui::Color& textColor, int room,
               Shorten shorten = nullptr)
        : shorten_(std::move(shorten)),
          lead_(lead),
          text_(text),
          leadFont_(ui::qt::toQFont(leadFont)),
          textFont_(ui::qt::toQFont(textFont)),
          leadColor_(leadColor),
          textColor_(textColor) {
        setObjectName(name);
        setFont(textFont_);  // what the text is drawn in, for whoever reads the line
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        elideTo(room);
    }

    // Whole points, rounded up: a width rounded down would not hold the text it was measured for.
    QSize sizeHint() const override {
        return {leadWidth() + static_cast<int>(std::ceil(QFontMetricsF(textFont_).horizontalAdvance(text_))),
                lineHeight()};
    }
    QSize minimumSizeHint() const override { return {leadWidth(), lineHeight()}; }

protected:
    void resizeEvent(QResizeEvent*) override { elideTo(width()); }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const int baseline = std::max(QFontMetrics(leadFont_).ascent(), QFontMetrics(textFont_).ascent());
        // Resolved at every paint, so a switch of the appearance shows at once.
        if (!lead_.isEmpty()) {
            p.setFont(leadFont_);
            p.setPen(resolved(leadColor_));
            p.drawText(0, baseline, lead_);
        }
        p.setFont(textFont_);
        p.setPen(resolved(textColor_));
        p.drawText(leadWidth(), baseline, shown_);
    }

private:
    int leadWidth() const {
        return lead_.isEmpty() ? 0 : static_cast<int>(std::ceil(QFontMetricsF(leadFont_).horizontalAdvance(lead_)));
    }
    int lineHeight() const {
        const QFontMetrics l(leadFont_), t(textFont_);
        return std::max(l.ascent(), t.ascent()) + std::max(l.descent(), t.descent());
    }
    void elideTo(int width) {
        const int room = std::max(0, width - leadWidth());
        const QString text = shorten_ ? shorten_(textFont_, room) : text_;
        shown_ = QFontMetrics(textFont_).elidedText(text, Qt::ElideRight, room);
        setProperty("text", lead_ + shown_);
        update();
    }

    Shorten shorten_;
    QString lead_, text_, shown_;
    QFont leadFont_, textFont_;
    ui::Color leadColor_, textColor_;
};

}  // namespace

// ---------------------------------------------------------------- content

namespace {

// The list of cards: as tall as its cards where the popover has the room, and scrolled where it
// has less (the popover never reaches past the screen's visible frame). Its scroller stands in the
// panel's right inset, so the cards keep their width whether it shows or not.
class CardList : public QScrollArea {
public:
    static constexpr int scrollerWidth = 10;

    CardList() {
        setObjectName("cards");
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        verticalScrollBar()->setFixedWidth(scrollerWidth);
        verticalScrollBar()->setSingleStep(16);
        // The panel takes no keyboard focus: the wheel, the scroller and the popover's keys move
        // the list.
        setFocusPolicy(Qt::NoFocus);
        verticalScrollBar()->setFocusPolicy(Qt::NoFocus);
        setWidgetResizable(true);
        // Drawn over the panel's own background.
        viewport()->setAutoFillBackground(false);
        auto* document = new QWidget;
        document->setMaximumWidth(static_cast<int>(panelWidth) - insetLeft - insetRight);
        cards = new QVBoxLayout(document);
        cards->setContentsMargins(0, 0, 0, 0);
        cards->setSpacing(rowSpacing);
        setWidget(document);
        document->setAutoFillBackground(false);  // setWidget turned it on
    }

    // Every card in full: what the popover is asked to make room for.
    QSize sizeHint() const override {
        return {static_cast<int>(panelWidth) - insetLeft, cards->totalSizeHint().height()};
    }
    // Where the screen has no room for it, the list may shrink to nothing: the header and the nap
    // line stay in view.
    QSize minimumSizeHint() const override { return {0, 0}; }

    // Lays the cards out now and brings the scroller to `offset` (as far as it goes).
    void settle(int offset) {
        cards->activate();
        QEvent request(QEvent::LayoutRequest);
        QCoreApplication::sendEvent(this, &request);
        verticalScrollBar()->setValue(offset);
    }

    QVBoxLayout* cards;
};

}  // namespace

class ActivitySourcesContentVC {
public:
    // The fixed width of the panel's content, in points.
    static constexpr double width = panelWidth;

    // The root view, built the first time it is asked for. The popover owns it once it has it.
    QWidget* view() {
        if (!view_) loadView();
        return view_;
    }

    void loadView() {
        stack = new QVBoxLayout;
        stack->setSpacing(rowSpacing);
        // No right inset here: the card list's scroller stands in it. The rows keep it themselves.
        stack->setContentsMargins(insetLeft, insetTop, 0, insetBottom);
        auto* root = new QWidget;
        root->setObjectName("activityPanel");
        root->setLayout(stack);
        root->setFixedWidth(static_cast<int>(width));
        list_ = new CardList;
        stack->addWidget(list_);
        view_ = root;
    }

    void render(const std::vector<ActivitySourceSession>& sessions, std::optional<double> napIn) {
        (void)view();
        const int offset = list_->verticalScrollBar()->value();
        // Every view below the stack is made anew (the card list keeps only its place). The old
        // ones leave the window at once and are deleted once control is back in the event loop.
        auto clear = [](QLayout* layout, QWidget* keep) {
            for (int i = layout->count() - 1; i >= 0; --i) {
                QWidget* old = layout->itemAt(i)->widget();
                if (old == keep) continue;
                delete layout->takeAt(i);
                if (old) {
                    old->hide();
                    old->setParent(nullptr);
                    old->deleteLater();
                }
            }
        };
        clear(stack, list_);
        clear(list_->cards, nullptr);
        // A view added to a root already on screen stays hidden until it is shown, and a hidden
        // view takes no room: the fitting size would then count none of the new rows.
        auto row = [this](int at, QWidget* view) {
            view->setContentsMargins(0, 0, insetRight, 0);
            stack->insertWidget(at, view, 0, Qt::AlignLeft);
            view->show();
        };
        row(0, plainLabel(sessions.empty() ? "No Activity Sources detected" : "Activity Sources",
                          ui::Font::systemFont(11, ui::FontWeight::semibold), ui::Color::secondaryLabelColor(),
                          "header"));
        const double now = platform::Clock::current().wallNow();
        for (const auto& session : sessions) {
            QWidget* view = card(session, now);
            list_->cards->addWidget(view);
            view->show();
        }
        list_->setVisible(!sessions.empty());
        if (napIn && *napIn > 0) {
            const auto secs = static_cast<long long>(std::trunc(*napIn));
            row(-1, plainLabel(QString::fromStdString("Mac naps in " + SessionPresenter::mmss(secs)),
                               ui::Font::systemFont(11, ui::FontWeight::medium), ui::Color::secondaryLabelColor(),
                               "napLine"));
        }
        // The stack keeps the list's size hint until told that its cards changed.
        list_->updateGeometry();
        stack->activate();
        // A refresh every second must not take the user back to the top of a list they scrolled.
        list_->settle(offset);
    }

    QWidget* card(const ActivitySourceSession& session, double now) {
        auto* box = new QWidget;
        box->setObjectName("card");
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(cardSpacing);
        rows->setAlignment(Qt::AlignLeft);
        const int room = static_cast<int>(width) - insetLeft - insetRight;
        rows->addWidget(new ElidedLine("title", "● ", ui::Font::systemFont(11), dotColorOf(session),
                                       QString::fromStdString(session.terminalLabel()),
                                       ui::Font::systemFont(13, ui::FontWeight::medium), ui::Color::labelColor(), room));
        static const std::string separator = "  \u00B7  ";
        const auto fields = SessionPresenter::detailFields(session, now);
        QStringList bits;
        for (const auto& field : fields) bits << QString::fromStdString(field.text);
        const QString detail = bits.join(QString::fromStdString(separator));
        auto shorten = [fields](const QFont& font, int room) {
            const QFontMetricsF metrics(font);
            return QString::fromStdString(SessionPresenter::fitDetail(fields, separator, [&](const std::string& line) {
                return metrics.horizontalAdvance(QString::fromStdString(line)) <= room;
            }));
        };
        auto* line = new ElidedLine("detail", {}, ui::Font::systemFont(11), ui::Color::secondaryLabelColor(), detail,
                                    ui::Font::systemFont(11), ui::Color::secondaryLabelColor(), room, shorten);
        line->setProperty("wholeText", detail);
        rows->addWidget(line);
        return box;
    }

    // The next opening shows the list from its first card; refreshes while open keep its place.
    void scrollToTop() {
        if (list_) list_->verticalScrollBar()->setValue(0);
    }

    // The root view's fitting size: always the fixed width, the height its rows need with every
    // card in full.
    ui::Size fittingSize() const { return {width, static_cast<double>(view_->sizeHint().height())}; }

    QVBoxLayout* stack = nullptr;

private:
    QWidget* view_ = nullptr;
    CardList* list_ = nullptr;
};

// ---------------------------------------------------------------- the panel

namespace {

class PanelDelegate : public ui::PopoverDelegate {
public:
    explicit PanelDelegate(ActivitySourcesPopover& panel) : panel_(panel) {}
    void popoverDidShow(ui::Popover&) override { panel_.popoverDidShow(); }
    void popoverDidClose(ui::Popover&) override { panel_.popoverDidClose(); }

private:
    ActivitySourcesPopover& panel_;
};

}  // namespace

ActivitySourcesPopover::ActivitySourcesPopover()
    : content(std::make_unique<ActivitySourcesContentVC>()), delegate_(std::make_shared<PanelDelegate>(*this)) {
    // Transient: the panel closes when the user interacts with anything outside it.
    popover.setBehavior(ui::PopoverBehavior::transient);
    popover.setAnimates(true);
    popover.setDelegate(delegate_);
}

// The popover, declared first, goes last and takes the content's views with it.
ActivitySourcesPopover::~ActivitySourcesPopover() = default;

void ActivitySourcesPopover::show(const ui::StatusBarButton& relativeTo) {
    refresh();
    content->scrollToTop();
    // Hangs below the duck in the menu bar.
    popover.show(relativeTo.bounds(), relativeTo, ui::RectEdge::minY);
}

void ActivitySourcesPopover::close() { popover.performClose(); }

void ActivitySourcesPopover::popoverDidShow() {
    // A second did-show without a did-close between must not leave two timers.
    if (refreshTimer) refreshTimer->invalidate();
    refreshTimer = std::make_unique<platform::Timer>();
    // The timer dies with the panel, so its tick never outlives it.
    refreshTimer->schedule(1.0, [this] { refresh(); }, platform::RunLoopMode::Common, 1.0, 0, &platform::RunLoop::main());
}

void ActivitySourcesPopover::popoverDidClose() {
    if (refreshTimer) refreshTimer->invalidate();
    refreshTimer.reset();
}

void ActivitySourcesPopover::refresh() {
    const auto sessions = sessionsProvider ? sessionsProvider() : std::vector<ActivitySourceSession>{};
    const auto napIn = napCountdownProvider ? napCountdownProvider() : std::nullopt;
    if (!popover.contentView()) popover.setContentView(content->view());
    content->render(sessions, napIn);
    popover.setContentSize(content->fittingSize());
}
