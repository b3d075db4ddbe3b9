#pragma once
// A list of change listeners, as the model objects of this library keep them for whoever shows
// them (the Qt side repaints when the model changes). A listener may remove itself or others while
// being called; listeners added during a notification are called from the next one on.
// Main thread only.

#include <functional>
#include <map>

namespace ui {

class Listeners {
public:
    using Id = int;
    Id add(std::function<void()> listener) {
        const Id id = next_++;
        listeners_.emplace(id, std::move(listener));
        return id;
    }
    void remove(Id id) { listeners_.erase(id); }
    void notify() {
        const Id end = next_;
        for (Id id = 0; id < end; ++id) {
            auto it = listeners_.lower_bound(id);
            if (it == listeners_.end() || it->first >= end) break;
            id = it->first;
            auto listener = it->second;  // a copy: the listener may remove itself
            listener();
        }
    }
    bool empty() const { return listeners_.empty(); }

private:
    std::map<Id, std::function<void()>> listeners_;
    Id next_ = 1;
};

}  // namespace ui
