#pragma once
// A process-wide instance that is never destroyed: it stays valid while static destructors and late threads still
// use it (the log register's state, the metrics registry).

#include <memory>

namespace dadosbrutos {

template <class T>
T& immortal_instance() {
    // A union member is never destroyed implicitly.
    union holder {
        T value;
        holder() { std::construct_at(&value); }
        ~holder() {}
    };
    static holder instance;
    return instance.value;
}

}  // namespace dadosbrutos
