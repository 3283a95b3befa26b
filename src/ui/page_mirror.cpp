/*
 * Stores the mirrored log lines under one mutex and passes each new line to the listener while
 * that mutex is still held.
 */
#include "ui/page_mirror.h"

namespace dadosbrutos {

void page_mirror::append_line(std::string_view line, TColor color, bool trim) {
    std::lock_guard lock(mutex_);
    bool trimmed = false;
    if (trim && lines_.size() > trim_above) {
        // Trimming happens before the append: with 1001 lines held, the oldest 701 are erased and
        // the new line makes 301, so the listener receives trimmed = true.
        lines_.erase(lines_.begin(), lines_.end() - static_cast<std::ptrdiff_t>(keep_after_trim));
        trimmed = true;
    }
    lines_.push_back({std::string(line), color});
    if (listener_) listener_(lines_.back(), trimmed);
}

void page_mirror::set_listener(listener l) {
    std::lock_guard lock(mutex_);
    listener_.swap(l);
}

void page_mirror::with_lines(const snapshot_fn& fn) const {
    std::lock_guard lock(mutex_);
    fn(lines_);
}

std::vector<mirror_line> page_mirror::lines() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace dadosbrutos
