/*
 * Converts a TResumoReg to and from its pipe-separated summary line. BuildLine formats dataHora as
 * local ISO 8601 with milliseconds and offset through to_local and put_digits, then joins the
 * eight fields in a fixed order. Split cuts a line into eight pieces and parses the date with
 * parse_iso8601 and the integer with from_chars. It assigns the fields only after every conversion
 * has succeeded, so a throw leaves the record as it was. H1StateName maps an H1 state value to its
 * name.
 */
#include "summary/IoT.ResumoReg.h"

#include <charconv>
#include <ctime>
#include <stdexcept>

namespace dadosbrutos {

namespace {

using namespace std::chrono;

// Writes exactly width digits from right to left, padding with zeros; digits of value beyond width
// are dropped. Example: value 7 with width 2 gives "07". Returns the position just after the
// written digits.
char* put_digits(char* out, unsigned value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}

struct local_reading {
    int year, month, day, hour, minute, second;
    long offset_seconds;  // local time minus UTC
};

local_reading to_local(sys_seconds when) {
    std::time_t t = when.time_since_epoch().count();
    std::tm tm{};
    // localtime_r applies the process's time zone, and tm_gmtoff gives that zone's offset in
    // seconds, for example -10800 for three hours west of UTC.
    if (::localtime_r(&t, &tm)) {
        return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_gmtoff};
    }
    // Beyond what the C library can convert: fall back to UTC so the line can still be built.
    auto day = floor<days>(when);
    // Splits the instant at its day boundary: the date comes from the floored day count, and the
    // time of day comes from the remainder.
    year_month_day ymd{day};
    hh_mm_ss hms{when - day};
    return {int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day())), int(hms.hours().count()),
            int(hms.minutes().count()), int(hms.seconds().count()), 0};
}

// Reads exactly `width` digits at `pos`.
bool read_digits(std::string_view s, std::size_t& pos, int width, int& value) {
    // On any failure pos is left where it was; it advances by width only when all width characters
    // are digits.
    if (pos + width > s.size()) return false;
    value = 0;
    for (int i = 0; i < width; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    pos += width;
    return true;
}

bool read_char(std::string_view s, std::size_t& pos, char c) {
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// Extended ISO 8601: YYYY-MM-DD[THH:MM[:SS[.fff...]][Z|±HH[[:]MM]]]. Without a zone the reading is local time.
bool parse_iso8601(std::string_view s, system_clock::time_point& out) {
    std::size_t pos = 0;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!read_digits(s, pos, 4, y) || !read_char(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
        !read_char(s, pos, '-') || !read_digits(s, pos, 2, d))
        return false;
    year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // ok() rejects impossible dates such as 2023-02-29 or month 13.
    if (!ymd.ok()) return false;

    nanoseconds fraction{0};
    bool has_zone = false;
    seconds offset{0};
    // Any text after the date must be a time; a bare date stays at midnight.
    if (pos < s.size()) {
        if (!read_char(s, pos, 'T') || !read_digits(s, pos, 2, h) || !read_char(s, pos, ':') ||
            !read_digits(s, pos, 2, mi))
            return false;
        if (read_char(s, pos, ':')) {
            if (!read_digits(s, pos, 2, sec)) return false;
            if (read_char(s, pos, '.') || read_char(s, pos, ',')) {
                int count = 0;
                long long ns = 0;
                // Consumes every fraction digit but keeps only the first nine (nanosecond
                // precision).
                for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++count)
                    if (count < 9) ns = ns * 10 + (s[pos] - '0');
                if (count == 0) return false;
                // Pads a short fraction to nine digits: ".5" gives 5, then 500000000 ns.
                for (int i = count; i < 9; ++i) ns *= 10;
                fraction = nanoseconds{ns};
            }
        }
        // Rejects hour 24 and second 60.
        if (h > 23 || mi > 59 || sec > 59) return false;
        if (read_char(s, pos, 'Z')) {
            has_zone = true;
        } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
            const bool negative = s[pos++] == '-';
            int oh = 0, om = 0;
            if (!read_digits(s, pos, 2, oh)) return false;
            // The offset's minutes are optional. When more text follows, an optional colon and
            // then exactly two digits must come, so +0530 and +05:30 both give 5 h 30 min.
            if (pos < s.size()) {
                read_char(s, pos, ':');
                if (!read_digits(s, pos, 2, om)) return false;
            }
            if (oh > 23 || om > 59) return false;
            offset = hours{oh} + minutes{om};
            if (negative) offset = -offset;
            has_zone = true;
        }
        // Anything left after the zone fails the whole parse.
        if (pos != s.size()) return false;
    }

    if (has_zone) {
        // With a zone, the wall time is converted directly. Example: 14:07-03:00 subtracts an
        // offset of -3 h, giving 17:07 UTC.
        out = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - offset +
              duration_cast<system_clock::duration>(fraction);
        return true;
    }
    // Without a zone, mktime reads the fields in the process's time zone; tm_isdst -1 lets it
    // decide whether daylight saving applies.
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = sec;
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    out = system_clock::from_time_t(t) + duration_cast<system_clock::duration>(fraction);
    return true;
}

[[noreturn]] void throw_conversion(std::string_view text, const char* what) {
    std::string message = "'";
    message += text;
    message += "' ";
    message += what;
    throw std::invalid_argument(message);
}

}  // namespace

std::string TResumoReg::BuildLine() const {
    // Flooring to milliseconds and then to seconds keeps the millisecond part in 0–999, even for
    // instants before the epoch.
    const auto ms_time = floor<milliseconds>(dataHora);
    const auto sec_time = floor<seconds>(ms_time);
    const auto local = to_local(sec_time);

    // yyyy-mm-ddThh:nn:ss.zzz±hh:mm
    char stamp[48];
    char* p = stamp;
    if (local.year >= 0 && local.year <= 9999) {
        p = put_digits(p, unsigned(local.year), 4);
    } else {
        // Years outside 0–9999 are written unpadded by to_chars, with a minus sign when negative.
        p = std::to_chars(p, stamp + 16, local.year).ptr;
    }
    *p++ = '-';
    p = put_digits(p, unsigned(local.month), 2);
    *p++ = '-';
    p = put_digits(p, unsigned(local.day), 2);
    *p++ = 'T';
    p = put_digits(p, unsigned(local.hour), 2);
    *p++ = ':';
    p = put_digits(p, unsigned(local.minute), 2);
    *p++ = ':';
    p = put_digits(p, unsigned(local.second), 2);
    *p++ = '.';
    p = put_digits(p, unsigned((ms_time - sec_time).count()), 3);
    // The offset is shown in whole minutes, and a zero offset prints Z. Example: -10800 s gives
    // -180 min, which is written as -03:00.
    const long offset_minutes = local.offset_seconds / 60;
    if (offset_minutes == 0) {
        *p++ = 'Z';
    } else {
        *p++ = offset_minutes < 0 ? '-' : '+';
        const unsigned magnitude = unsigned(offset_minutes < 0 ? -offset_minutes : offset_minutes);
        p = put_digits(p, magnitude / 60, 2);
        *p++ = ':';
        p = put_digits(p, magnitude % 60, 2);
    }

    char number[16];
    const auto number_end = std::to_chars(number, number + sizeof number, tempoAcumulado).ptr;

    std::string line;
    // The final 7 counts the separators between the eight fields.
    line.reserve(sensorId.size() + tag.size() + tagId.size() + valor.size() + alterouEstado.size() +
                 valorAnterior.size() + (p - stamp) + (number_end - number) + 7);
    // This field order must match the indices Split reads: 0 sensorId, 1 stamp, 2 tag, 3 tagId, 4
    // valor, 5 tempoAcumulado, 6 alterouEstado, 7 valorAnterior.
    line.append(sensorId).append(1, '|');
    line.append(stamp, p).append(1, '|');
    line.append(tag).append(1, '|');
    line.append(tagId).append(1, '|');
    line.append(valor).append(1, '|');
    line.append(number, number_end).append(1, '|');
    line.append(alterouEstado).append(1, '|');
    line.append(valorAnterior);
    return line;
}

void TResumoReg::Split(std::string_view pRegistro) {
    std::string_view pieces[8];
    std::size_t count = 0;
    std::size_t start = 0;
    // Stops at eight pieces, so any bar after the seventh stays inside valorAnterior. An empty
    // line yields only one piece and throws below.
    while (count < 8) {
        const auto bar = pRegistro.find('|', start);
        pieces[count++] = pRegistro.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (count < 8) {
        std::string message = "Registro de resumo com menos de oito campos: '";
        message += pRegistro;
        message += '\'';
        throw std::invalid_argument(message);
    }

    // Every conversion runs before any field is assigned.
    system_clock::time_point when;
    if (!parse_iso8601(pieces[1], when)) throw_conversion(pieces[1], "não é uma data e hora ISO 8601 válida");
    std::int32_t tempo = 0;
    const auto& t = pieces[5];
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), tempo);
    // Rejects empty text, values that overflow int32, and trailing characters such as "12a"; a
    // leading '+' also fails, because from_chars does not accept it.
    if (t.empty() || ec != std::errc{} || ptr != t.data() + t.size())
        throw_conversion(t, "não é um valor inteiro válido");

    sensorId.assign(pieces[0]);
    dataHora = when;
    tag.assign(pieces[2]);
    tagId.assign(pieces[3]);
    valor.assign(pieces[4]);
    tempoAcumulado = tempo;
    alterouEstado.assign(pieces[6]);
    valorAnterior.assign(pieces[7]);
}

std::string H1StateName(std::string_view pValue) {
    if (pValue == "-1") return "POWER_OFF";
    if (pValue == "0") return "STOP";
    return "ACTIVE";
}

}  // namespace dadosbrutos
