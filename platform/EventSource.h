#pragma once
// A system event delivered through a descriptor: the caller adds descriptor() to a run loop in the
// modes it chooses and calls perform() whenever it is readable; perform() calls the source's
// callback once per event it finds (nothing for unrelated wake-ups). Destroying the source stops it.
//
// Thread safety: a source belongs to the thread whose run loop carries it.

namespace platform {

class EventSource {
public:
    virtual ~EventSource() = default;
    virtual int descriptor() const = 0;
    virtual void perform() = 0;
};

}  // namespace platform
