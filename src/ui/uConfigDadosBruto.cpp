/*
 * Holds one process-wide presenter callback behind a mutex; showing copies it under the lock, then
 * calls the copy with the lock released.
 */
#include "ui/uConfigDadosBruto.h"

#include <mutex>

namespace dadosbrutos {

namespace {

struct presenter_slot {
    std::mutex mutex;
    std::function<void()> show;
};

presenter_slot& slot() {
    static presenter_slot s;
    return s;
}

}  // namespace

bool TfConfigDadosBruto::ShowFormConfig() {
    std::function<void()> show;
    {
        std::lock_guard lock(slot().mutex);
        show = slot().show;
    }
    if (show) show();
    return true;
}

void TfConfigDadosBruto::SetPresenter(std::function<void()> show) {
    std::lock_guard lock(slot().mutex);
    // The old presenter ends up in the parameter and is destroyed after the lock is released.
    slot().show.swap(show);
}

}  // namespace dadosbrutos
