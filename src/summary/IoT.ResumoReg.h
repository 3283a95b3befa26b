#pragma once
// The summary line of an H1 state change:
// sensorId|dataHora|tag|tagId|valor|tempoAcumulado|alterouEstado|valorAnterior
// with dataHora in ISO 8601 local time, milliseconds and offset (2024-03-05T14:07:09.123-03:00, or ...Z at a
// zero offset). A plain value; safe to use from any thread.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace dadosbrutos {

struct TResumoReg {
    std::string sensorId;
    std::chrono::system_clock::time_point dataHora{};  // the line keeps milliseconds; finer parts are dropped
    std::string tag;
    std::string tagId;
    std::string valor;
    std::string valorAnterior;
    std::string alterouEstado;
    std::int32_t tempoAcumulado = 0;

    // The line, without terminator. Uses the process's local time zone (TZ).
    std::string BuildLine() const;
    // Fills every field from a line in the same format (ISO 8601 with offset, "Z" or none = local time).
    // Throws std::invalid_argument for fewer than eight pieces, a bad date or a bad integer; the record is
    // then left unchanged.
    void Split(std::string_view pRegistro);
};

// "-1" → "POWER_OFF", "0" → "STOP", anything else → "ACTIVE" (exact, case-sensitive).
std::string H1StateName(std::string_view pValue);

}  // namespace dadosbrutos
