#pragma once

#include <utility>

namespace velmora {

// Runs a function when the scope is left, however it is left. In a coroutine
// the function runs when the frame leaves the scope, or when a suspended
// frame is destroyed.
template <class F> class ScopeExit {
public:
    explicit ScopeExit(F f)
        : _f(std::move(f)) {}
    ~ScopeExit() { _f(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    F _f;
};

} // namespace velmora
