#pragma once
// The process-wide log register: one time-stamped line per message in a daily file, optionally mirrored to the
// operator page. Safe from any thread; it never throws at its caller (a failing write goes to standard error).
// A message never spans lines: control characters in it are escaped ("\n", "\x1b"), and past 8 KB it is cut
// (" … (N bytes)"). The same line coming more than three times within a second is written three times and then
// counted; the count goes out as a line of its own before the next different line.
//
// Under systemd with standard error going to the journal ($JOURNAL_STREAM names standard error's device and
// inode) every line also goes to standard error, without time stamp (the journal stamps it) and with its syslog
// priority: "<3>" for dangerous and red lines, "<6>" for the rest; the labelled overload shows "[label] " as the
// mirror does. Whether that is so is decided when SetProperties runs (before it: on the first line).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace dadosbrutos {

// 32-bit colour laid out as 00BBGGRR (red in the lowest byte).
using TColor = std::uint32_t;
inline constexpr TColor clBlack = 0x000000;
inline constexpr TColor clRed = 0x0000FF;
inline constexpr TColor clDanger = 0x5B5BFF;  // red 255, green 91, blue 91

// The source label of every line the package and its parts log.
inline constexpr std::string_view PackageLogLabel = "TCncDadosBruto";

// Receives mirrored lines. Called from any thread, one call at a time, in the order the lines reached the file.
// It must not log itself (the register holds its mirror lock during the call); an exception it throws is
// reported on standard error and dropped.
class log_mirror {
public:
    virtual ~log_mirror() = default;
    // trim: the source-labelled overload asks the mirror to trim itself before appending.
    virtual void append_line(std::string_view line, TColor color, bool trim) = 0;
};

class TRegisterLog {
public:
    using clock_fn = std::function<std::chrono::system_clock::time_point()>;

    // Log, SetProperties and SetClock work with or without an instance; i() and myFree() keep the design's
    // lifecycle for callers that expect it.
    static TRegisterLog& i();
    static void SetProperties(std::shared_ptr<log_mirror> pCompRichEdit, std::filesystem::path pPathLogFiles,
                              std::string pFileName, int pQuantMaxLogs);
    static void Log(std::string_view pFileName, std::string_view pMessage, bool pDanger) noexcept;
    static void Log(std::string_view pMessage, TColor pColor) noexcept;
    static void myFree();

    // The clock that stamps lines and names the daily file; tests shift it instead of sleeping.
    static void SetClock(clock_fn clock);
    // Full path of the current day's file, or empty when no folder is configured or it cannot be made.
    static std::filesystem::path GetLogFileName();

    ~TRegisterLog();

private:
    TRegisterLog() = default;
};

// "dd/mm HH:nn:ss" of a time point in local time.
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace dadosbrutos
