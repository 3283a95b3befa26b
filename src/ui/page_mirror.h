#pragma once
// page_mirror: the log register's mirror on the operator page. Keeps the mirrored lines with their colours, so
// that a page opened late shows them, and hands every new line to one listener (the page's event hub).
// Any thread may append; appends, snapshots and the listener run under one lock, so a listener attached
// together with a snapshot sees exactly the lines that came after it.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/uRegisterLog.h"

namespace dadosbrutos {

struct mirror_line {
    std::string text;
    TColor color = clBlack;
};

class page_mirror final : public log_mirror {
public:
    // A trimming append that finds more than trim_above lines first drops the oldest, keeping the newest
    // keep_after_trim, then appends: the operator always sees what happened last.
    static constexpr std::size_t trim_above = 1000;
    static constexpr std::size_t keep_after_trim = 300;

    // Called under the mirror's lock, in line order. trimmed: the store was cut down to keep_after_trim lines
    // just before this one was appended. It must not log.
    using listener = std::function<void(const mirror_line& line, bool trimmed)>;
    using snapshot_fn = std::function<void(const std::deque<mirror_line>& lines)>;

    void append_line(std::string_view line, TColor color, bool trim) override;

    void set_listener(listener l);
    // Runs fn with the lines held now; no append (and no listener call) happens while it runs.
    void with_lines(const snapshot_fn& fn) const;
    std::vector<mirror_line> lines() const;

private:
    mutable std::mutex mutex_;
    std::deque<mirror_line> lines_;
    listener listener_;
};

}  // namespace dadosbrutos
