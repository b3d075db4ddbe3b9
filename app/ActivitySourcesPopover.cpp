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
//
// The panel sets a line's content again at every refresh, mostly to what it already shows: only a
// change of text measures it again, only a change of what is shown repaints it, and only a change
// of its width asks the layout again. Shaping text is what a refresh costs, so it is done for what
// changed alone.
class ElidedLine : public QWidget {
public:
    using Shorten = std::function<QString(const QFont& font, int room)>;
    ElidedLine(const char* name, const ui::Font& leadFont, const ui::Font& textFont, int room)
        : leadFont_(ui::qt::toQFont(leadFont)), textFont_(ui::qt::toQFont(textFont)), maxRoom_(room) {
        setObjectName(name);
        setFont(textFont_);  // what the text is drawn in, for whoever reads the line
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        const QFontMetrics l(leadFont_), t(textFont_);
        ascent_ = std::max(l.ascent(), t.ascent());
        lineHeight_ = ascent_ + std::max(l.descent(), t.descent());
    }

    void setContent(const QString& lead, const ui::Color& leadColor, const QString& text, const ui::Color& textColor,
                    Shorten shorten = nullptr) {
        const bool colours = !(leadColor == leadColor_ && textColor == textColor_);
        leadColor_ = leadColor;
        textColor_ = textColor;
        const bool measured = measured_ && lead == lead_ && text == text_;
        if (!measured) {
            lead_ = lead;
            text_ = text;
            shorten_ = std::move(shorten);
            // Whole points, rounded up: a width rounded down would not hold the text it was measured for.
            leadWidth_ = lead_.isEmpty() ? 0 : static_cast<int>(std::ceil(QFontMetricsF(leadFont_).horizontalAdvance(lead_)));
            textAdvance_ = QFontMetricsF(textFont_).horizontalAdvance(text_);
            const int hint = leadWidth_ + static_cast<int>(std::ceil(textAdvance_));
            const bool wider = !measured_ || hint != hintWidth_;
            hintWidth_ = hint;
            measured_ = true;
            // The width the layout gives it: as wide as its text, at most the room there is. A
            // layout that gives it another calls resizeEvent, which cuts it again.
            elideTo(std::min(hintWidth_, maxRoom_), /*again=*/true);
            if (wider) updateGeometry();
        }
        if (colours) update();
    }

    QSize sizeHint() const override { return {hintWidth_, lineHeight_}; }
    QSize minimumSizeHint() const override { return {leadWidth_, lineHeight_}; }

protected:
    void resizeEvent(QResizeEvent*) override { elideTo(width(), /*again=*/false); }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Resolved at every paint, so a switch of the appearance shows at once.
        if (!lead_.isEmpty()) {
            p.setFont(leadFont_);
            p.setPen(resolved(leadColor_));
            p.drawText(0, ascent_, lead_);
        }
        p.setFont(textFont_);
        p.setPen(resolved(textColor_));
        p.drawText(leadWidth_, ascent_, shown_);
    }

private:
    void elideTo(int width, bool again) {
        if (!again && width == room_) return;
        room_ = width;
        const int room = std::max(0, width - leadWidth_);
        QString shown;
        // A text that fits, measured as rounded up, is what shortening and cutting would leave
        // whole: it is not measured again for either.
        if (hintWidth_ <= width) {
            shown = text_;
        } else {
            const QString text = shorten_ ? shorten_(textFont_, room) : text_;
            shown = QFontMetrics(textFont_).elidedText(text, Qt::ElideRight, room);
        }
        const QString line = lead_ + shown;
        if (shown == shown_ && property("text").toString() == line && !property("text").isNull()) return;
        shown_ = shown;
        setProperty("text", line);
        update();
    }

    Shorten shorten_;
    QString lead_, text_, shown_;
    QFont leadFont_, textFont_;
    ui::Color leadColor_ = ui::Color::labelColor(), textColor_ = ui::Color::labelColor();
    int ascent_ = 0, lineHeight_ = 0, leadWidth_ = 0, hintWidth_ = 0;
    int maxRoom_;    // the widest the line is ever given: the panel's room inside its insets
    int room_ = -1;  // the width it was last cut for
    double textAdvance_ = 0;
    bool measured_ = false;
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
        // A view added to a root already on screen stays hidden until it is shown, and a hidden
        // view takes no room: the fitting size would then count none of the new rows.
        auto row = [this](int at, QWidget* view) {
            view->setContentsMargins(0, 0, insetRight, 0);
            stack->insertWidget(at, view, 0, Qt::AlignLeft);
            view->show();
        };
        // The rows stay from one refresh to the next and are given what they show again: a row
        // whose text is the same costs nothing (see ElidedLine). A row no longer wanted leaves the
        // window at once and is deleted once control is back in the event loop.
        auto drop = [](QWidget*& view) {
            if (!view) return;
            view->hide();
            view->setParent(nullptr);
            view->deleteLater();
            view = nullptr;
        };
        const char* headerText = sessions.empty() ? "No Activity Sources detected" : "Activity Sources";
        if (!header_) {
            header_ = plainLabel(headerText, ui::Font::systemFont(11, ui::FontWeight::semibold),
                                 ui::Color::secondaryLabelColor(), "header");
            row(0, header_);
        }
        header_->setText(headerText);
        const double now = platform::Clock::current().wallNow();
        while (cards_.size() > sessions.size()) {
            QWidget* last = cards_.back().box;
            cards_.pop_back();
            drop(last);
        }
        while (cards_.size() < sessions.size()) {
            cards_.push_back(makeCard());
            list_->cards->addWidget(cards_.back().box);
            cards_.back().box->show();
        }
        for (size_t i = 0; i < sessions.size(); ++i) fill(cards_[i], sessions[i], now);
        list_->setVisible(!sessions.empty());
        if (napIn && *napIn > 0) {
            const auto secs = static_cast<long long>(std::trunc(*napIn));
            const QString text = QString::fromStdString("Mac naps in " + SessionPresenter::mmss(secs));
            if (!napLine_) {
                napLine_ = plainLabel(text, ui::Font::systemFont(11, ui::FontWeight::medium),
                                      ui::Color::secondaryLabelColor(), "napLine");
                row(-1, napLine_);
            }
            napLine_->setText(text);
        } else {
            QWidget* line = napLine_;
            napLine_ = nullptr;
            drop(line);
        }
        // The stack keeps the list's size hint until told that its cards changed.
        list_->updateGeometry();
        stack->activate();
        // A refresh every second must not take the user back to the top of a list they scrolled.
        list_->settle(offset);
    }

    // One card: the title (the state's dot and the terminal label) above the detail.
    struct Card {
        QWidget* box;
        ElidedLine* title;
        ElidedLine* detail;
    };

    Card makeCard() {
        auto* box = new QWidget;
        box->setObjectName("card");
        auto* rows = new QVBoxLayout(box);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(cardSpacing);
        rows->setAlignment(Qt::AlignLeft);
        const int room = static_cast<int>(width) - insetLeft - insetRight;
        auto* title = new ElidedLine("title", ui::Font::systemFont(11), ui::Font::systemFont(13, ui::FontWeight::medium), room);
        auto* detail = new ElidedLine("detail", ui::Font::systemFont(11), ui::Font::systemFont(11), room);
        rows->addWidget(title);
        rows->addWidget(detail);
        return {box, title, detail};
    }

    void fill(const Card& card, const ActivitySourceSession& session, double now) {
        card.title->setContent("● ", dotColorOf(session), QString::fromStdString(session.terminalLabel()),
                               ui::Color::labelColor());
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
        card.detail->setContent({}, ui::Color::secondaryLabelColor(), detail, ui::Color::secondaryLabelColor(), shorten);
        card.detail->setProperty("wholeText", detail);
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
    windowkit::Label* header_ = nullptr;
    windowkit::Label* napLine_ = nullptr;
    std::vector<Card> cards_;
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
