/*
 * Paints the duck with QPainter in design units. The whole-figure drawings save the painter, map
 * design units onto the canvas, place the body, eyes, beak and feet, and call small primitives
 * that paint from back to front. The primitives ask body(), beak() and ink() for their colours,
 * which go through activeSkin() and pick(). Whoever changes skinOverride or renderingOffState must
 * therefore do so before the drawing starts and put it back afterwards.
 */
#include "duck/IconDrawing.h"

#include "engine/Settings.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPalette>
#include <QTransform>

#include <algorithm>
#include <numbers>

namespace IconRenderer {

std::optional<DuckSkin> skinOverride;
bool renderingOffState = false;

namespace {

// Midway between the feet and at their height, so a warp leaves the foot line at y 462 and only
// spreads the feet: at dx 2.1 the left foot moves from x 160 to 200 − 2.1 × 40 = 116.
const QPointF kWarpAnchor{200, 462};
const QPointF kLeftEye{138, 175};
const QPointF kRightEye{262, 175};
const QPointF kBeak{200, 212};
const QPointF kLeftFoot{160, 462};
const QPointF kRightFoot{240, 462};
// Close to the middle of the body, which spans y 50 to 452, so a tilt leans the duck in place.
const QPointF kTiltPivot{200, 260};

constexpr double kFootDiameter = 56;
constexpr double kEyeHoleDiameter = 28;

struct ZGlyph {
    QPointF centre;
    double size;
    double alpha;
};
// Each Z is higher, larger and fainter than the one before. The last reaches furthest right: 360 +
// 45 for half its size + 14 for half its rim is 419, which maps to 21.95 points, just inside the
// 22-point canvas.
constexpr ZGlyph kZzz[3] = {{{305, 290}, 52, 0.95}, {{340, 200}, 70, 0.85}, {{360, 110}, 90, 0.55}};

QColor toQColor(const SkinColor& c) { return QColor::fromRgbF(c.red, c.green, c.blue, c.alpha); }

// The off colour is tested first, so it wins in a dark menu bar too. An idle image whose skin has
// no off colour for this part still falls through to the dark colour, then to the skin's own.
QColor pick(const std::optional<SkinColor>& off, const std::optional<SkinColor>& dark, const SkinColor& own) {
    if (renderingOffState && off) return toQColor(*off);
    if (dark && isDarkMenuBar()) return toQColor(*dark);
    return toQColor(own);
}

void fillDisc(QPainter& p, QPointF centre, double diameter, const QColor& colour) {
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawEllipse(centre, diameter / 2, diameter / 2);
}

void strokePath(QPainter& p, const QPainterPath& path, const QColor& colour, double width) {
    QPen pen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// Cuts transparent eye holes into a template silhouette.
void punchEyes(QPainter& p, QPointF left, QPointF right) {
    p.save();
    // Destination-out lowers the existing alpha by the alpha of what is drawn, so black serves
    // only as an opaque colour. The mode stays on the painter until the restore; without that,
    // later shapes would erase too.
    p.setCompositionMode(QPainter::CompositionMode_DestinationOut);
    fillDisc(p, left, kEyeHoleDiameter, Qt::black);
    fillDisc(p, right, kEyeHoleDiameter, Qt::black);
    p.restore();
}

}  // namespace

DuckSkin activeSkin() { return skinOverride ? *skinOverride : Settings::currentSkin(); }

bool isDarkMenuBar() {
    // The icon dump runs before any application object exists: then the light colours apply. A
    // plain core application has no palette either, and asking for one would crash.
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return false;
    // Lightness runs from 0 to 255, so a window colour in the lower half counts as dark.
    return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
}

QColor sclera() { return QColor::fromRgbF(1, 1, 1, 1); }

QColor body() {
    DuckSkin s = activeSkin();
    return pick(s.offBody, s.darkBody, s.body);
}

QColor beak() {
    DuckSkin s = activeSkin();
    return pick(s.offBeak, s.darkBeak, s.beak);
}

QColor ink() {
    DuckSkin s = activeSkin();
    return pick(s.offOutline, s.darkOutline, s.outline);
}

void applyContentTransform(QPainter& p, double contentTopUnits) {
    // The translation comes first so that it is measured in points, not design units. The top of
    // the head at (200, 50) lands on (1 + 10, −1.5 + 2.5) = (11, 1).
    p.translate(1, -(contentTopUnits * unitScale));
    p.scale(unitScale, unitScale);
}

QPainterPath makeOnBodyPath() {
    QPainterPath path;
    // Runs from the crown down the left side and back up the right. The two sides mirror each
    // other about x 200, so a change to a point on one side needs the same change at 400 − x on
    // the other.
    path.moveTo(200, 50);
    path.cubicTo(145, 50, 130, 110, 138, 180);
    path.cubicTo(144, 240, 142, 300, 132, 360);
    path.cubicTo(122, 410, 132, 448, 200, 452);
    path.cubicTo(268, 448, 278, 410, 268, 360);
    path.cubicTo(258, 300, 256, 240, 262, 180);
    path.cubicTo(270, 110, 255, 50, 200, 50);
    path.closeSubpath();
    return path;
}

QPainterPath toPainterPath(const SkinPath& path) {
    QPainterPath out;
    for (const auto& e : path.elements) {
        switch (e.op) {
        case SkinPath::Op::moveTo: out.moveTo(e.x1, e.y1); break;
        case SkinPath::Op::lineTo: out.lineTo(e.x1, e.y1); break;
        case SkinPath::Op::quadTo: out.quadTo(e.x1, e.y1, e.x2, e.y2); break;
        case SkinPath::Op::curveTo: out.cubicTo(e.x1, e.y1, e.x2, e.y2, e.x3, e.y3); break;
        case SkinPath::Op::close: out.closeSubpath(); break;
        }
    }
    return out;
}

void fill(QPainter& p, const QPainterPath& path, const QColor& colour) {
    // The fill rule belongs to the path, so a copy is changed. Qt's default odd-even rule would
    // leave holes where parts of a shape overlap.
    QPainterPath winding = path;
    winding.setFillRule(Qt::WindingFill);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPath(winding);
}

void fillStroke(QPainter& p, const QPainterPath& path, const QColor& fillColour, const QColor& strokeColour,
                double lineWidth) {
    QPainterPath winding = path;
    winding.setFillRule(Qt::WindingFill);
    p.setPen(QPen(strokeColour, lineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(fillColour);
    p.drawPath(winding);
}

void drawDuck(QPainter& p, double dx, double dy, DuckEyes eyes) {
    p.save();
    applyContentTransform(p, contentTop);
    QTransform warp;
    // The call nearest the end acts on a point first: move the anchor to the origin, scale, move
    // back. With dx 2.1 and dy 0.62 the left eye (138, 175) goes to about (69.8, 284.1). Warping
    // the path and the anchor points, not the painter, keeps discs round and strokes evenly thick.
    warp.translate(kWarpAnchor.x(), kWarpAnchor.y());
    warp.scale(dx, dy);
    warp.translate(-kWarpAnchor.x(), -kWarpAnchor.y());
    const QPainterPath warped = warp.map(makeOnBodyPath());
    const QPointF leftEye = warp.map(kLeftEye), rightEye = warp.map(kRightEye);

    if (activeSkin().isTemplate) {
        const QColor silhouette = body();
        // A silhouette has one colour, so the feet take the body's too. The eyes are cut last,
        // since a later fill would close the holes.
        fill(p, warped, silhouette);
        fillDisc(p, warp.map(kLeftFoot), kFootDiameter, silhouette);
        fillDisc(p, warp.map(kRightFoot), kFootDiameter, silhouette);
        // Closed and blinking eyes have no mark in a silhouette: only open eyes are holes.
        if (eyes == DuckEyes::open) punchEyes(p, leftEye, rightEye);
    } else {
        // The order matters: the beak must follow the eyes because it overlaps them, the left eye
        // white reaching x 176 while the beak starts near x 162.
        fill(p, warped, body());
        switch (eyes) {
        case DuckEyes::open: drawEyesOpen(p, leftEye, rightEye); break;
        case DuckEyes::closed: drawEyesClosed(p, leftEye, rightEye); break;
        case DuckEyes::blink: drawEyesBlink(p, leftEye, rightEye); break;
        }
        drawLipBeak(p, warp.map(kBeak));
        drawBallFoot(p, warp.map(kLeftFoot));
        drawBallFoot(p, warp.map(kRightFoot));
    }
    p.restore();
}

void drawOn(QPainter& p) { drawDuck(p, 1, 1, DuckEyes::open); }
// Sets only the pose. The off colours apply only if the caller has set renderingOffState.
void drawOff(QPainter& p) { drawDuck(p, offDx, offDy, DuckEyes::closed); }

void drawEyesOpen(QPainter& p, QPointF left, QPointF right) {
    fillDisc(p, left, 76, sclera());
    fillDisc(p, right, 76, sclera());
    // Pupils sit outwards and a little down, which reads as a friendly gaze at this size.
    const QColor pupil = ink();
    fillDisc(p, {left.x() - 6, left.y() + 3}, 18, pupil);
    fillDisc(p, {right.x() + 6, right.y() + 3}, 18, pupil);
}

void drawEyesClosed(QPainter& p, QPointF left, QPointF right) {
    const QColor colour = ink();
    for (QPointF e : {left, right}) {
        QPainterPath arc;
        arc.moveTo(e.x() - 28, e.y());
        // A quadratic curve passes halfway to its control point, so the lid sags 11 units below
        // the eye centre, not 22.
        arc.quadTo(e.x(), e.y() + 22, e.x() + 28, e.y());
        strokePath(p, arc, colour, 22);
    }
}

void drawEyesBlink(QPainter& p, QPointF left, QPointF right) {
    const QColor colour = ink();
    for (QPointF e : {left, right}) {
        QPainterPath line;
        line.moveTo(e.x() - 28, e.y());
        line.lineTo(e.x() + 28, e.y());
        strokePath(p, line, colour, 14);
    }
}

void drawLipBeak(QPainter& p, QPointF anchor) {
    QPainterPath path;
    path.moveTo(162, 200);
    path.cubicTo(178, 188, 222, 188, 238, 200);
    path.cubicTo(248, 214, 232, 226, 200, 224);
    path.cubicTo(168, 226, 152, 214, 162, 200);
    path.closeSubpath();
    // The outline above is drawn for a beak at kBeak and is shifted by the anchor's distance from
    // it. Standing, the shift is zero; asleep, the anchor's y goes from 212 to 307, so the beak
    // moves down 95 units unscaled.
    path.translate(anchor.x() - kBeak.x(), anchor.y() - kBeak.y());
    fill(p, path, beak());
}

void drawBallFoot(QPainter& p, QPointF centre) { fillDisc(p, centre, kFootDiameter, beak()); }

void drawWalk(QPainter& p, WalkPhase phase) {
    p.save();
    applyContentTransform(p, contentTop);
    // The lifted foot (y 452) swings out to the side the duck leans to; the other is tucked in.
    const bool left = phase == WalkPhase::leftForward;
    // The sign must match the lifted foot: −6 turns the head to the left, where the foot at x 126
    // is. The feet sit 10 units above and below their standing height of 462.
    const double tilt = left ? -6.0 : 6.0;
    const QPointF lifted = left ? QPointF(126, 452) : QPointF(274, 452);
    const QPointF planted = left ? QPointF(248, 472) : QPointF(152, 472);
    const bool isTemplate = activeSkin().isTemplate;

    p.save();
    // Positive degrees turn +x towards +y: clockwise on screen in this y-down space.
    p.translate(kTiltPivot);
    p.rotate(tilt);
    p.translate(-kTiltPivot);
    fill(p, makeOnBodyPath(), body());
    if (isTemplate) {
        punchEyes(p, kLeftEye, kRightEye);
    } else {
        drawEyesOpen(p, kLeftEye, kRightEye);
        drawLipBeak(p, kBeak);
    }
    p.restore();  // the feet are not tilted

    for (QPointF foot : {lifted, planted}) {
        if (isTemplate) fillDisc(p, foot, kFootDiameter, body());
        else drawBallFoot(p, foot);
    }
    p.restore();
}

void drawZzz(QPainter& p, int phase) {
    p.save();
    applyContentTransform(p, contentTop);
    // The clamp keeps the index inside the array: −1 draws the first Z and 7 the last.
    const ZGlyph& g = kZzz[std::clamp(phase, 0, 2)];
    const double h = g.size / 2;
    const double cx = g.centre.x(), cy = g.centre.y();
    QPainterPath z;
    z.moveTo(cx - h, cy - h);
    z.lineTo(cx + h, cy - h);
    z.lineTo(cx - h, cy + h);
    z.lineTo(cx + h, cy + h);
    // A white Z with a dark rim: the wide ink stroke first, the narrower white one over it.
    QColor rim = ink();
    // Replaces whatever alpha the skin's ink has, so rim and white fade together. The widths 28
    // and 14 leave 7 units of rim on each side.
    rim.setAlphaF(g.alpha);
    QColor white = sclera();
    white.setAlphaF(g.alpha);
    strokePath(p, z, rim, 28);
    strokePath(p, z, white, 14);
    p.restore();
}

void drawCustomCharacter(QPainter& p, const SkinPath& path) {
    p.save();
    applyContentTransform(p, contentTop);
    // Uses only the body and ink colours. The stroke is centred on the edge, so the shape grows by
    // 11 units, or 0.55 points, all round.
    fillStroke(p, toPainterPath(path), body(), ink(), 22);
    p.restore();
}

}  // namespace IconRenderer
