#pragma once
// The drawing layer of IconRenderer: the duck's design space and every drawing of it, in the
// colours of the active skin.
//
// The canvas is 22 points square, origin at the top left, y down. The duck is designed in design
// units (x right, y down); the content transform maps design point (X, Y) to canvas point
// (1 + 0.05·X, −1.5 + 0.05·Y), so a 400-unit design square spans 20 points.
//
// drawDuck, drawWalk, drawZzz and drawCustomCharacter leave the painter's state as they found it. The
// eye, beak and foot primitives change the painter's pen and brush and are meant to be called only
// inside drawDuck or drawWalk.
//
// Colours are chosen afresh at every use: an off colour while renderingOffState is set, else a dark
// colour while the menu bar is dark, else the skin's own colour.
//
// Thread: main thread only. skinOverride and renderingOffState are process-wide and unguarded, so a
// drawing must not start another drawing that changes them.

#include "duck/DuckSkin.h"
#include "duck/IconStates.h"

#include <QColor>
#include <QPainterPath>
#include <QPointF>

#include <optional>

class QPainter;

namespace IconRenderer {

inline constexpr double canvasPx = 22.0;
inline constexpr double unitScale = 0.05;  // points per design unit
inline constexpr double contentTop = 30.0;  // design units above the canvas top
// Horizontal and vertical scale of the sleeping duck; the tween moves between (1, 1) and these.
inline constexpr double offDx = 2.1;
inline constexpr double offDy = 0.62;

// While set, the active skin (the About image sets Classic). Outside a drawing: none.
extern std::optional<DuckSkin> skinOverride;
// True only while the idle image is drawn with the skin's off colours.
extern bool renderingOffState;

// skinOverride when set, else the skin chosen in the preferences store, read afresh.
DuckSkin activeSkin();
// False without an application object; otherwise whether the application's appearance is dark.
bool isDarkMenuBar();
QColor sclera();  // the eye white
QColor body();
QColor beak();   // beak and feet
QColor ink();    // outline colour

// Translates by (1, −contentTop × 0.05) points, then scales by 0.05.
void applyContentTransform(QPainter& p, double contentTopUnits);
// The body outline in design units, a new closed path on each call.
QPainterPath makeOnBodyPath();
QPainterPath toPainterPath(const SkinPath& path);

// Fills with the non-zero winding rule; nothing is stroked.
void fill(QPainter& p, const QPainterPath& path, const QColor& colour);
// Fills and strokes in one pass (round caps and joins).
void fillStroke(QPainter& p, const QPainterPath& path, const QColor& fillColour, const QColor& strokeColour,
                double lineWidth);

// The standing or squashed duck: dx and dy scale the body about the foot line (200, 462); the
// eyes, beak and feet keep their sizes and only move with it.
void drawDuck(QPainter& p, double dx, double dy, DuckEyes eyes);
void drawOn(QPainter& p);   // dx 1, dy 1, eyes open
void drawOff(QPainter& p);  // offDx, offDy, eyes closed

void drawEyesOpen(QPainter& p, QPointF left, QPointF right);
void drawEyesClosed(QPainter& p, QPointF left, QPointF right);
void drawEyesBlink(QPainter& p, QPointF left, QPointF right);
void drawLipBeak(QPainter& p, QPointF anchor);
void drawBallFoot(QPainter& p, QPointF centre);

// One frame of the walking duck: tilted body, open eyes, one foot lifted.
void drawWalk(QPainter& p, WalkPhase phase);
// One Z glyph; the phase is clamped to 0…2.
void drawZzz(QPainter& p, int phase);
// A skin's own shape in place of the duck, neither warped nor tilted.
void drawCustomCharacter(QPainter& p, const SkinPath& path);

}  // namespace IconRenderer
