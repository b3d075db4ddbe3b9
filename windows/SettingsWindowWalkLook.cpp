// SettingsWindow: the Walk tab (walk mode, the accelerometer note, the roast) and the Look tab (the
// skin picker with its swatches), and their actions.

#include "windows/SettingsWindow.h"

#include "duck/DuckPack.h"
#include "duck/IconRenderer.h"
#include "engine/Settings.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtDrawing.h"
#include "windows/Controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

using windowkit::Label;

namespace {

// Channels are fractions from 0 to 1, as fromRgbF expects, not 0 to 255 bytes.
QColor toQColor(const SkinColor& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

}  // namespace

QWidget* SettingsWindow::buildWalkView() {
    auto [section, stack] = sectionContainer();
    addHeading("Walk", stack);
    walkCheck = makeCheckbox("Walk mode", "walkCheck");
    // clicked fires only for a user's click, not for setChecked, so code that sets the tick to
    // match the stored value does not write it back through walkToggled.
    QObject::connect(walkCheck, &QCheckBox::clicked, walkCheck, [this] { walkToggled(); });
    addLeading(walkCheck, stack);
    addDesc("Duck walks with your MacBook. Accelerometer stays local.", stack);
    walkHardwareNote = new Label("No accelerometer on this Mac. Duck stays put.");
    walkHardwareNote->setObjectName("walkHardwareNote");
    walkHardwareNote->setModelFont(ui::Font::systemFont(11));
    walkHardwareNote->setTextColor(ui::Color::tertiaryLabelColor());
    walkHardwareNote->setWordWrap(true);
    // Starts hidden because the text states as fact that this Mac has no accelerometer, and
    // nothing in this method has checked that.
    walkHardwareNote->setVisible(false);
    stack->addWidget(walkHardwareNote);
    addGap(stack);
    roastCheck = makeCheckbox("Roast me", "roastCheck");
    QObject::connect(roastCheck, &QCheckBox::clicked, roastCheck, [this] { roastChanged(); });
    addLeading(roastCheck, stack);
    addDesc("Duck heckles the step count.", stack);
    addGap(stack, 14);
    addHeading("Walk log", stack);
    addDesc("Coming later. Duck is still learning to keep a diary.", stack);
    return section;
}

QWidget* SettingsWindow::buildLookView() {
    auto [section, stack] = sectionContainer();
    auto* rowView = new QWidget;
    auto* row = new QHBoxLayout(rowView);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new Label("Duck:"), 0, Qt::AlignVCenter);
    skinPopUp = new QComboBox;
    skinPopUp->setObjectName("skinPopUp");
    skinPopUp->setIconSize(QSize(16, 16));
    // activated reports only the user's own choice. The clear, insertions and setCurrentIndex in
    // rebuildSkinPicker therefore never reach skinChanged, and refilling the list cannot overwrite
    // the stored skin.
    QObject::connect(skinPopUp, &QComboBox::activated, skinPopUp, [this] { skinChanged(); });
    row->addWidget(skinPopUp, 0, Qt::AlignVCenter);
    addLeading(rowView, stack);
    addDesc("Pick a Duck. Mono adapts to dark mode.", stack);
    // Must follow the skinPopUp assignment, since the rebuild returns at once without it. If the
    // stored skin is gone, onChange already runs here, before the finished view is returned.
    rebuildSkinPicker();
    return section;
}

void SettingsWindow::rebuildSkinPicker() {
    if (!skinPopUp) return;
    skinPopUp->clear();
    const auto& skins = DuckPack::starter().skins;
    for (const DuckSkin& skin : skins) windowkit::addItemWithObject(*skinPopUp, skin.displayName, skin.id, skinSwatch(skin, 16));
    const std::string stored = Settings::skinId();
    // Items were added in the order of skins, so an index into one is an index into the other: a
    // match on the third skin selects item 2.
    for (size_t i = 0; i < skins.size(); ++i) {
        if (skins[i].id == stored) {
            skinPopUp->setCurrentIndex(static_cast<int>(i));
            return;
        }
    }
    // A stored skin that no longer exists: fall back to Classic, store it and redraw the duck in it.
    int classic = 0;
    for (size_t i = 0; i < skins.size(); ++i)
        if (skins[i].id == DuckSkin::classic().id) {
            classic = static_cast<int>(i);
            break;
        }
    skinPopUp->setCurrentIndex(classic);
    // setCurrentIndex does not emit activated, so the steps of skinChanged are repeated here by
    // hand, in the same order.
    Settings::setSkinId(DuckSkin::classic().id);
    IconRenderer::invalidateCache();
    if (onChange) onChange();
}

// size is in logical units and scale is device pixels per unit: 16 at scale 2 gives a 32 by 32
// pixmap, still drawn in coordinates 0 to 16. Fractions round up, so 16 at 1.1 gives 18 pixels,
// not 17.
QPixmap SettingsWindow::skinSwatch(const DuckSkin& skin, double size, double scale) {
    QPixmap pixmap(static_cast<int>(std::ceil(size * scale)), static_cast<int>(std::ceil(size * scale)));
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap's contents are undefined, and the corners outside the rounded outline are never
    // painted.
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);  // ends with the painter, on every path
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath outline;
    // A 1-wide pen straddles its path, so the half-unit inset keeps the border inside: at size 16
    // the path runs from 0.5 to 15.5 and the stroke covers 0 to 16.
    outline.addRoundedRect(QRectF(0.5, 0.5, size - 1, size - 1), 3, 3);
    if (skin.id == "mono") {
        // Half dark, half white: the template skin takes the menu bar's colour in either appearance.
        p.fillPath(outline, QColor::fromRgbF(0.15f, 0.15f, 0.15f, 1.0f));
        // The clip keeps the white half within the rounded corners. It is dropped before the
        // stroke, whose outer half lies beyond the outline and would be cut away.
        p.save();
        p.setClipPath(outline);
        p.fillRect(QRectF(size / 2, 0, size / 2, size), Qt::white);
        p.restore();
        // The colour is resolved once, for the appearance in force now; a finished swatch does not
        // follow a later switch until it is drawn again.
        p.strokePath(outline, QPen(ui::qt::toQColor(ui::Color::separatorColor(),
                                                    ui::Application::shared().effectiveAppearance()),
                                   1));
    } else {
        p.fillPath(outline, toQColor(skin.body));
        p.strokePath(outline, QPen(toQColor(skin.outline), 1));
    }
    return pixmap;
}

void SettingsWindow::walkToggled() {
    Settings::setWalkEnabled(walkCheck->isChecked());
    if (onChange) onChange();
}

void SettingsWindow::roastChanged() {
    Settings::setRoastEnabled(roastCheck->isChecked());
    if (onChange) onChange();
}

void SettingsWindow::skinChanged() {
    const std::optional<std::string> id = windowkit::selectedObject(*skinPopUp);
    // With no selected object the stored skin stays as it was.
    if (!id) return;
    Settings::setSkinId(*id);
    // Comes after the new id is stored and before onChange, so a redraw started by the callback
    // finds neither the old id nor old cached images.
    IconRenderer::invalidateCache();
    if (onChange) onChange();
}
