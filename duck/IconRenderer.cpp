/*
 * Supplies the duck's icons as shared images whose drawing is put off until they are rendered,
 * when the closures read the skin and colours afresh. The standing, idle, walking, blinking and Z
 * images stay in process-wide caches until invalidateCache(), while iconWarped() and aboutIcon()
 * build a new image on each call. The template flag is read when an image is made, so after a
 * change of skin a cached image keeps the old flag until the caches are cleared.
 */
#include "duck/IconRenderer.h"

#include "platform/RunLoop.h"

#include <QPainter>

#include <map>

namespace IconRenderer {
namespace {

std::map<bool, Image> cache;
std::map<WalkPhase, Image> walkCache;
std::map<int, Image> zzzCache;
Image blinkCache;

// Round caps and joins are part of every pen the drawings make; here only the missing context is
// the image's to report.
bool prepareCanvas(QPainter* p) { return p != nullptr; }

Image uncachedRender(std::function<void(QPainter&)> draw) {
    return std::make_shared<DuckImage>(QSizeF(canvasPx, canvasPx), activeSkin().isTemplate,
                                       [draw = std::move(draw)](QPainter* p) {
                                           if (!prepareCanvas(p)) return false;
                                           draw(*p);
                                           return true;
                                       });
}

Image render(bool active) {
    return uncachedRender([active](QPainter& p) {
        // One copy serves the whole drawing, and shape below refers into it.
        const DuckSkin skin = activeSkin();
        if (active) {
            if (skin.customOnPath) drawCustomCharacter(p, *skin.customOnPath);
            else drawOn(p);
            return;
        }
        renderingOffState = true;
        // A skin with only an active shape shows that shape when idle too, in the off colours; the
        // squashed duck appears only when it has neither.
        const std::optional<SkinPath>& shape = skin.customOffPath ? skin.customOffPath : skin.customOnPath;
        if (shape) drawCustomCharacter(p, *shape);
        else drawOff(p);
        renderingOffState = false;
    });
}

Image renderWalk(WalkPhase phase) {
    return uncachedRender([phase](QPainter& p) { drawWalk(p, phase); });
}

// make runs only on a miss, and later calls with an equal key get the same object.
template <class Map, class Key, class Make>
Image lookup(Map& map, const Key& key, Make make) {
    TOVREL_ASSERT_MAIN_THREAD();
    auto it = map.find(key);
    if (it != map.end()) return it->second;
    Image made = make();
    map.emplace(key, made);
    return made;
}

}  // namespace

Image icon(bool active) {
    return lookup(cache, active, [&] { return render(active); });
}

Image walkIcon(WalkPhase phase) {
    return lookup(walkCache, phase, [&] { return renderWalk(phase); });
}

Image iconBlink() {
    TOVREL_ASSERT_MAIN_THREAD();
    if (!blinkCache) blinkCache = uncachedRender([](QPainter& p) { drawDuck(p, 1, 1, DuckEyes::blink); });
    return blinkCache;
}

Image iconOffZ(std::optional<int> phase) {
    // The key −1 stands for no Z. Phases are keyed as given, before drawZzz clamps them.
    return lookup(zzzCache, phase.value_or(-1), [&] {
        return uncachedRender([phase](QPainter& p) {
            drawDuck(p, offDx, offDy, DuckEyes::closed);
            if (phase) drawZzz(p, *phase);
        });
    });
}

Image iconWarped(double dx, double dy, DuckEyes eyes) {
    return uncachedRender([dx, dy, eyes](QPainter& p) { drawDuck(p, dx, dy, eyes); });
}

Image aboutIcon(double size) {
    return std::make_shared<DuckImage>(QSizeF(size, size), false, [size](QPainter* p) {
        if (!p) return false;
        // The About duck is always the Classic one, whatever skin the menu bar wears.
        const std::optional<DuckSkin> remembered = skinOverride;
        skinOverride = DuckSkin::classic();
        p->save();
        // drawOn works on a 22-point canvas; a size of 44 doubles it.
        p->scale(size / canvasPx, size / canvasPx);
        drawOn(*p);
        p->restore();
        skinOverride = remembered;
        return true;
    });
}

// Images already handed out live on through their shared pointers, so holders must ask again to
// get new ones.
void invalidateCache() {
    TOVREL_ASSERT_MAIN_THREAD();
    cache.clear();
    walkCache.clear();
    zzzCache.clear();
    blinkCache.reset();
}

}  // namespace IconRenderer
