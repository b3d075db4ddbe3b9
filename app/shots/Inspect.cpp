#include "app/shots/Inspect.h"

#include "platform/ui/QtDrawing.h"
#include "platform/ui/QtMenu.h"
#include "platform/ui/QtStyle.h"
#include "windows/Controls.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QHash>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyle>
#include <QStyleOption>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

namespace shots {
namespace {

constexpr int scale = 3;  // glyph stems a few pixels wide reach their full colour
constexpr double textMinimum = 4.5, largeTextMinimum = 3.0, edgeMinimum = 3.0;
// How many pixels must reach a contrast for it to count: a lone pixel of a glyph's edge does not.
constexpr int inkPixels = 8;
// How far the focus ring reaches outside a focused control.
constexpr int ringWidth = 4;

double channel(int c) {
    const double v = c / 255.0;
    return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(QRgb c) { return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c)); }

double ratio(QRgb a, QRgb b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string describe(const QWidget& w) {
    if (!w.objectName().isEmpty()) return w.objectName().toStdString();
    std::string text;
    if (auto* label = qobject_cast<const QLabel*>(&w)) text = label->text().toStdString();
    else if (auto* button = qobject_cast<const QAbstractButton*>(&w)) text = button->text().toStdString();
    if (text.size() > 40) text = text.substr(0, 40) + "…";
    return std::string(w.metaObject()->className()) + (text.empty() ? "" : " \"" + text + "\"");
}

std::string format(double value) {
    std::ostringstream out;
    out.precision(2);
    out << std::fixed << value;
    return out.str();
}

// The window drawn at `scale` times its size over an opaque backdrop, so every pixel is what the
// eye sees.
QImage render(QWidget& window) {
    QImage image(window.size() * scale, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(window.palette().color(QPalette::Window));
    window.render(&image, QPoint(), QRegion(), QWidget::DrawWindowBackground | QWidget::DrawChildren);
    return image.convertToFormat(QImage::Format_RGB32);
}

// The part of `w` that can be seen in `window`, in the window's coordinates: cut by every ancestor.
QRect visibleRect(const QWidget& w, const QWidget& window) {
    QRect r(w.mapTo(&window, QPoint(0, 0)), w.size());
    for (const QWidget* a = w.parentWidget(); a && a != &window; a = a->parentWidget())
        r &= QRect(a->mapTo(&window, QPoint(0, 0)), a->size());
    return r & window.rect();
}

bool insideScrolledContent(const QWidget& w, const QWidget& window) {
    for (const QWidget* a = w.parentWidget(); a && a != &window; a = a->parentWidget())
        if (qobject_cast<const QAbstractScrollArea*>(a)) return true;
    return false;
}

// The most common colour of the pixels of `area` (device pixels) for which `take` holds.
QRgb backgroundOf(const QImage& image, const QRect& area, const std::function<bool(QPoint)>& take = {}) {
    QHash<QRgb, int> counts;
    const QRect r = area & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if (!take || take({x, y})) ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) best = it.key(), most = it.value();
    return best;
}

// The contrast that at least inkPixels of `area`'s pixels reach against `background`, and the
// colour of the pixel that reaches it.
struct Ink {
    double contrast = 21;
    QRgb colour = 0;
};
Ink inkOf(const QImage& image, const QRect& area, QRgb background) {
    std::vector<std::pair<double, QRgb>> ratios;
    const QRect r = area & image.rect();
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) ratios.emplace_back(ratio(image.pixel(x, y), background), image.pixel(x, y));
    if (ratios.size() < static_cast<size_t>(inkPixels)) return {};
    std::nth_element(ratios.begin(), ratios.begin() + (inkPixels - 1), ratios.end(), std::greater<>());
    return {ratios[inkPixels - 1].first, ratios[inkPixels - 1].second};
}

std::string colours(const Ink& ink, QRgb background) {
    return " (" + QColor(ink.colour).name().toStdString() + " on " + QColor(background).name().toStdString() + ")";
}

QRect device(const QRect& r) { return {r.x() * scale, r.y() * scale, r.width() * scale, r.height() * scale}; }

bool isLarge(const QFont& font) {
    const int px = font.pixelSize() > 0 ? font.pixelSize() : static_cast<int>(std::lround(font.pointSizeF() * 4 / 3));
    return px >= 24 || (px >= 19 && font.weight() >= QFont::Bold);
}

QString textOf(const QWidget& w) {
    if (auto* label = qobject_cast<const QLabel*>(&w)) return label->text();
    if (auto* button = qobject_cast<const QAbstractButton*>(&w)) return button->text();
    if (auto* combo = qobject_cast<const QComboBox*>(&w)) return combo->currentText();
    const QVariant text = w.property("text");
    return text.isValid() ? text.toString() : QString();
}

void checkFit(const QWidget& w, const QWidget& window, std::vector<std::string>& found) {
    const std::string name = describe(w);
    if (auto* label = qobject_cast<const QLabel*>(&w); label && !label->text().isEmpty() && label->pixmap().isNull()) {
        const auto* own = dynamic_cast<const windowkit::Label*>(label);
        const bool elided = own && own->displayedText() != own->text();
        if (label->wordWrap() && !elided) {
            const int needs = label->heightForWidth(label->width());
            if (needs > label->height())
                found.push_back(name + ": text cut off, it needs " + std::to_string(needs) + " px of height and has " +
                                std::to_string(label->height()));
        } else {
            const QSize needs = label->sizeHint();
            if (!elided && needs.width() > label->width())
                found.push_back(name + ": text cut off, it needs " + std::to_string(needs.width()) +
                                " px of width and has " + std::to_string(label->width()));
            if (needs.height() > label->height() + 1)
                found.push_back(name + ": text cut off, it needs " + std::to_string(needs.height()) +
                                " px of height and has " + std::to_string(label->height()));
        }
    } else if (auto* button = qobject_cast<const QPushButton*>(&w); button && !button->text().isEmpty()) {
        // The title and icon with a little room each side: a push button's size hint asks for a
        // width of its own liking, more than its title needs.
        const int icon = button->icon().isNull() ? 0 : button->iconSize().width() + 4;
        const int needs = button->fontMetrics().horizontalAdvance(button->text()) + icon + 8;
        if (needs > button->width() || button->fontMetrics().height() > button->height())
            found.push_back(name + ": title cut off, it needs " + std::to_string(needs) + " px of width and has " +
                            std::to_string(button->width()));
    } else if (auto* other = qobject_cast<const QAbstractButton*>(&w); other && !other->text().isEmpty()) {
        const QSize needs = other->sizeHint();
        if (needs.width() > other->width() || needs.height() > other->height())
            found.push_back(name + ": title cut off, it needs " + std::to_string(needs.width()) + "x" +
                            std::to_string(needs.height()) + " px and has " + std::to_string(other->width()) + "x" +
                            std::to_string(other->height()));
    }
    if (!textOf(w).isEmpty() && !insideScrolledContent(w, window)) {
        const QRect whole(w.mapTo(&window, QPoint(0, 0)), w.size());
        if (!window.rect().contains(whole))
            found.push_back(name + ": reaches past the window's edge");
    }
}

// A card's detail is one line, shown whole or without some of its fields, each run of them left out
// standing as one ellipsis in its place: never a field cut inside, such as "1…" of "12.4K tok".
// Only a line left with its first field alone may cut that at its tail.
bool detailCutAtFields(const QString& shown, const QString& whole) {
    static const QString separator = QStringLiteral("  \u00B7  ");
    static const QString ellipsis = QStringLiteral("\u2026");
    const QStringList parts = shown.split(separator), fields = whole.split(separator);
    if (parts.size() == 1 && shown.endsWith(ellipsis) && fields.first().startsWith(shown.chopped(ellipsis.size())))
        return true;
    qsizetype next = 0;
    for (qsizetype i = 0; i < parts.size(); ++i) {
        if (parts[i] != ellipsis) {
            if (next >= fields.size() || parts[i] != fields[next]) return false;
            ++next;
            continue;
        }
        // One or more fields left out: up to the next field shown, or to the end.
        if (i == 0) return false;
        const qsizetype resume = i + 1 < parts.size() ? fields.indexOf(parts[i + 1], next + 1) : fields.size();
        if (resume < 0 || resume <= next) return false;
        next = resume;
    }
    return next == fields.size();
}

void checkDetail(const QWidget& w, std::vector<std::string>& found) {
    if (w.objectName() != "detail") return;
    const QVariant whole = w.property("wholeText");
    const QString shown = textOf(w);
    if (whole.isValid() && !detailCutAtFields(shown, whole.toString()))
        found.push_back(describe(w) + ": cut other than at a field: \"" + shown.toStdString() + "\" of \"" +
                        whole.toString().toStdString() + "\"");
    if (w.height() > QFontMetrics(w.font()).height() + 1)
        found.push_back(describe(w) + ": wraps, " + std::to_string(w.height()) + " px tall for one line of " +
                        std::to_string(QFontMetrics(w.font()).height()));
}

// A character that no family of the text's font has a glyph for is drawn as a box.
void checkGlyphs(const std::string& name, const QString& text, const QFont& font, std::vector<std::string>& found) {
    static QHash<QString, QHash<char32_t, bool>> drawn;  // by font, the answers so far
    QHash<char32_t, bool>& known = drawn[font.key()];
    for (const char32_t c : text.toUcs4()) {
        const QChar::Category category = QChar::category(c);
        if (QChar::isSpace(c) || category == QChar::Mark_NonSpacing || category == QChar::Other_Format ||
            category == QChar::Other_Control)
            continue;  // nothing of its own to draw
        auto it = known.find(c);
        if (it == known.end()) it = known.insert(c, !ui::qt::familyDrawing(c, font).isEmpty());
        if (!*it) {
            found.push_back(name + ": no glyph for U+" + QString::number(c, 16).toUpper().rightJustified(4, '0').toStdString() +
                            " in " + font.families().join(", ").toStdString() + ": drawn as a box");
            return;
        }
    }
}

// A window or panel reaching past the visible frame of its screen (under the menu bar, or beyond
// an edge) cannot be seen or reached whole.
void checkOnScreen(const QWidget& window, std::vector<std::string>& found) {
    if (!window.isWindow() || !window.isVisible()) return;
    const QRect frame = window.frameGeometry();
    const QRect visible = ui::qt::visibleFrame(window.screen());
    if (visible.contains(frame)) return;
    auto text = [](const QRect& r) {
        return std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
               std::to_string(r.height());
    };
    found.push_back(describe(window) + ": lies outside the screen's visible frame (" + text(frame) + " in " +
                    text(visible) + ")");
}

void checkContrast(const QWidget& w, const QWidget& window, const QImage& image, std::vector<std::string>& found) {
    if (!w.isEnabled() || textOf(w).trimmed().isEmpty()) return;
    if (auto* label = qobject_cast<const QLabel*>(&w); label && !label->pixmap().isNull()) return;
    QRect area = visibleRect(w, window);
    // A row scrolled partly out of its list shows a sliver of its text, or none, over the list's
    // edge: its contrast is measured when it is scrolled into view.
    if (insideScrolledContent(w, window) && area != (QRect(w.mapTo(&window, QPoint(0, 0)), w.size()) & window.rect()))
        return;
    // The title only: a check box's box is an edge, measured on its own, and a bezel's outline is
    // no part of the text's background.
    auto onlyContents = [&](const QAbstractButton& button, QStyle::SubElement contents) {
        QStyleOptionButton option;
        option.initFrom(&button);
        option.text = button.text();
        const QRect text = button.style()->subElementRect(contents, &option, &button);
        area &= QRect(button.mapTo(&window, text.topLeft()), text.size());
    };
    if (auto* box = qobject_cast<const QCheckBox*>(&w)) onlyContents(*box, QStyle::SE_CheckBoxContents);
    if (auto* button = qobject_cast<const QPushButton*>(&w)) onlyContents(*button, QStyle::SE_PushButtonContents);
    if (auto* combo = qobject_cast<const QComboBox*>(&w)) {
        QStyleOptionComboBox option;
        option.initFrom(combo);
        const QRect text = combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        area &= QRect(combo->mapTo(&window, text.topLeft()), text.size());
    }
    if (area.isEmpty()) return;
    const QRect pixels = device(area);
    const QRgb background = backgroundOf(image, pixels);
    const double minimum = isLarge(w.font()) ? largeTextMinimum : textMinimum;
    const Ink ink = inkOf(image, pixels, background);
    if (ink.contrast < minimum)
        found.push_back(describe(w) + ": text contrast " + format(ink.contrast) + ":1" + colours(ink, background) +
                        ", under " + format(minimum) + ":1");
}

void checkCheckBoxEdge(const QCheckBox& box, const QWidget& window, const QImage& image, std::vector<std::string>& found) {
    if (!box.isEnabled()) return;
    QStyleOptionButton option;
    option.initFrom(&box);
    option.text = box.text();
    const QRect local = box.style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, &box);
    const QRect indicator(box.mapTo(&window, local.topLeft()), local.size());
    if (!visibleRect(box, window).contains(indicator)) return;  // scrolled out of view
    const QRect inner = device(indicator);
    // A focused box stands inside its focus ring: its edge is measured against what lies outside
    // the ring, the ring being what shows the box then.
    const int gap = box.hasFocus() ? ringWidth : 0;
    const QRect near = inner.adjusted(-gap * scale, -gap * scale, gap * scale, gap * scale);
    const QRect ring = near.adjusted(-2 * scale, -2 * scale, 2 * scale, 2 * scale);
    const QRgb outside = backgroundOf(image, ring, [&](QPoint p) { return !near.contains(p); });
    const Ink ink = inkOf(image, inner, outside);
    if (ink.contrast < edgeMinimum)
        found.push_back(describe(box) + ": check box edge contrast " + format(ink.contrast) + ":1" +
                        colours(ink, outside) + ", under " + format(edgeMinimum) + ":1");
}

void checkScrollBar(const QScrollBar& bar, const QWidget& window, const QImage& image, std::vector<std::string>& found) {
    if (!bar.isEnabled() || bar.maximum() <= bar.minimum()) return;
    const QStyleOptionSlider option = ui::qt::Style::optionOf(bar);
    auto inWindow = [&](QStyle::SubControl part) {
        const QRect r = bar.style()->subControlRect(QStyle::CC_ScrollBar, &option, part, &bar);
        return device(QRect(bar.mapTo(&window, r.topLeft()), r.size()));
    };
    const QRect slider = inWindow(QStyle::SC_ScrollBarSlider), groove = inWindow(QStyle::SC_ScrollBarGroove);
    const QRgb track = backgroundOf(image, groove, [&](QPoint p) { return !slider.contains(p); });
    const Ink ink = inkOf(image, slider, track);
    if (ink.contrast < edgeMinimum)
        found.push_back(describe(bar) + ": scroll thumb contrast " + format(ink.contrast) + ":1" + colours(ink, track) +
                        " against its track, under " + format(edgeMinimum) + ":1");
}

}  // namespace

double contrastRatio(unsigned a, unsigned b) { return ratio(QRgb(a), QRgb(b)); }

std::vector<std::string> inspect(QWidget& window) {
    std::vector<std::string> found;
    if (QLayout* layout = window.layout()) layout->activate();
    checkOnScreen(window, found);
    const QImage image = render(window);
    QList<QWidget*> all = window.findChildren<QWidget*>();
    all.prepend(&window);
    for (QWidget* w : all) {
        // Shown by no one: a view added to a parent on screen stays hidden until it is shown.
        if (w != &window && w->isHidden() && !w->testAttribute(Qt::WA_WState_ExplicitShowHide) &&
            w->parentWidget() && w->parentWidget()->isVisible() && !w->isWindow() && !textOf(*w).isEmpty()) {
            found.push_back(describe(*w) + ": left hidden in a window on screen");
            continue;
        }
        if (!w->isVisible() || w->isWindow() != (w == &window)) continue;
        // A stack of pages needs room for the page it shows only.
        if (QLayout* layout = w->layout();
            layout && !qobject_cast<QStackedLayout*>(layout) && !qobject_cast<QAbstractScrollArea*>(w->parentWidget())) {
            const int needs = layout->hasHeightForWidth() ? layout->totalHeightForWidth(w->width())
                                                          : layout->totalMinimumSize().height();
            if (needs > w->height() + 1)
                found.push_back(describe(*w) + ": " + std::to_string(w->height()) + " px tall, its content needs " +
                                std::to_string(needs));
        }
        checkFit(*w, window, found);
        checkDetail(*w, found);
        checkGlyphs(describe(*w), textOf(*w), w->font(), found);
        checkContrast(*w, window, image, found);
        if (auto* box = qobject_cast<QCheckBox*>(w)) checkCheckBoxEdge(*box, window, image, found);
        if (auto* bar = qobject_cast<QScrollBar*>(w)) checkScrollBar(*bar, window, image, found);
    }
    return found;
}

std::vector<std::string> inspectMenu(ui::MenuWindow& menu) {
    std::vector<std::string> found;
    checkOnScreen(menu, found);
    const QImage image = render(menu);
    for (const auto& row : menu.rows()) {
        const ui::MenuItem& item = *row.item;
        if (item.isSeparatorItem() || !item.isEffectivelyEnabled()) continue;
        // The text's part of the row: right of the check-mark column, inside the highlight.
        const QRect text = device(row.rect.adjusted(ui::MenuWindow::leftInset, 2, -6, -2));
        const std::string name = "menu row \"" + item.displayedTitle() + "\"";
        if (const auto& runs = item.attributedTitle()) {
            for (const ui::TextRun& run : runs->runs())
                checkGlyphs(name, QString::fromStdString(run.text), run.font ? ui::qt::toQFont(*run.font) : menu.rowFont(), found);
        } else {
            checkGlyphs(name, QString::fromStdString(item.displayedTitle()), menu.rowFont(), found);
        }
        const QRgb background = backgroundOf(image, text);
        const Ink ink = inkOf(image, text, background);
        if (ink.contrast < textMinimum)
            found.push_back("menu row \"" + item.displayedTitle() + "\": text contrast " + format(ink.contrast) + ":1" +
                            colours(ink, background) + ", under " + format(textMinimum) + ":1");
    }
    return found;
}

}  // namespace shots
