#include "engine/AutoEngagePolicy.h"

namespace AutoEngagePolicy {
namespace {

// The common answer while Auto is on.
std::vector<Action> reconcile(const Facts& f) {
    if (f.working) {
        if (!f.engaged && !f.dontDieTriggered) return {Action::cancelStandDown(), Action::engage()};
        // Already engaged (by anyone), or the battery guard fired: a working source only keeps a
        // running stand-down from ending the engagement.
        return {Action::cancelStandDown()};
    }
    if (f.engaged && f.engagedByAuto) {
        if (f.graceSecs > 0) return {Action::standDown(f.graceSecs)};
        return {Action::disengage()};
    }
    return {};
}

}  // namespace

std::vector<Action> decide(Event event, const Facts& f) {
    switch (event) {
        case Event::sourceChanged:
            return f.autoEnabled ? reconcile(f) : std::vector<Action>{};
        case Event::graceFired:
            if (f.engaged && f.engagedByAuto && !f.working) return {Action::disengage()};
            return {};
        case Event::autoToggled:
            if (f.autoEnabled) return reconcile(f);
            if (f.engaged && f.engagedByAuto) return {Action::cancelStandDown(), Action::disengage()};
            return {Action::cancelStandDown()};
        case Event::adoptedFromManual:
            if (f.engaged && !f.engagedByAuto) return {f.working ? Action::adoptAsAuto() : Action::disengage()};
            return {};
    }
    return {};
}

}  // namespace AutoEngagePolicy
