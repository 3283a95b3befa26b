/*
 * Turns each collector snapshot into a chart sample and stores it in a fixed ring. Rates need a
 * previous baseline and divide by the real seconds between the two snapshots, so the first sample
 * has none.
 */
#include "ui/flow_history.h"

namespace dadosbrutos {

namespace {

std::optional<double> rate(std::uint64_t now, std::uint64_t before, double seconds) {
    // A counter that went back was reset somewhere in the interval: how much it moved is unknown.
    if (now < before || seconds <= 0) return std::nullopt;
    return static_cast<double>(now - before) / seconds;
}

}  // namespace

const flow_sample& flow_history::add(const flow_snapshot& s, std::chrono::steady_clock::time_point at) {
    flow_sample sample;
    sample.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    if (previous_) {
        const double seconds = std::chrono::duration<double>(at - previous_->at).count();
        sample.received_per_s = rate(s.received, previous_->received, seconds);
        sample.written_per_s = rate(s.written, previous_->written, seconds);
    }
    sample.pending = s.pending;
    sample.spool_records = s.spool_records;
    sample.broker_connected = s.broker_connected;
    sample.database_connected = s.database_connected;
    // The baseline moves on even when a rate comes out empty, so after a counter reset only this
    // one sample lacks its rate.
    previous_ = baseline{s.received, s.written, at};

    std::size_t slot;
    if (size_ < capacity) {
        slot = (first_ + size_) % capacity;
        ++size_;
    } else {
        // When full, the new sample takes the oldest slot and first_ advances: with first_ at 599
        // it wraps to 0.
        slot = first_;
        first_ = (first_ + 1) % capacity;
    }
    ring_[slot] = sample;
    return ring_[slot];
}

}  // namespace dadosbrutos
