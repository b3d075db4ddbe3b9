#pragma once
// Where the system receives the Mac-only interfaces (power assertions, power sources, displays, the
// service manager, ...). Each interface is a small abstract class in platform/; at start-up the
// program installs the simulated Mac's implementations (sim/SimulatedMac.h), and a test installs its
// own. The system's code asks Service<T>::get() and never names an implementation.
//
//   platform::Service<PowerAssertions>::install(&mine);   // tests: no ownership taken
//   platform::Service<PowerAssertions>::get().create(...);
//
// get() aborts with a clear message when nothing was installed: a wiring fault, not a run-time case.
// Thread safety: install() at start-up or in a test's set-up, before other threads use the service.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <typeinfo>

namespace platform {

template <class T>
class Service {
public:
    static T& get() {
        T* s = slot().load(std::memory_order_acquire);
        if (!s) {
            std::fprintf(stderr, "[Tovrel] no implementation installed for %s\n", typeid(T).name());
            std::abort();
        }
        return *s;
    }
    static bool installed() { return slot().load(std::memory_order_acquire) != nullptr; }
    // Returns the previous implementation so a test can put it back.
    static T* install(T* impl) { return slot().exchange(impl, std::memory_order_acq_rel); }

private:
    static std::atomic<T*>& slot() {
        static std::atomic<T*> s{nullptr};
        return s;
    }
};

// Installs an implementation for the lifetime of the scope (tests).
template <class T>
class ServiceScope {
public:
    explicit ServiceScope(T* impl) : previous_(Service<T>::install(impl)) {}
    ~ServiceScope() { Service<T>::install(previous_); }
    ServiceScope(const ServiceScope&) = delete;
    ServiceScope& operator=(const ServiceScope&) = delete;

private:
    T* previous_;
};

}  // namespace platform
