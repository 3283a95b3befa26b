/*
 * Holds the machinery shared by the configuration sections: JSON text in and out, typed readers
 * that turn a member into a string, a 32-bit integer or a bool or else throw TFormDataError, and
 * the file layer. read_config_text accepts UTF-8 with or without a byte-order mark, UTF-16 in
 * either byte order, and Windows-1252, and hands back UTF-8. write_config_text writes the text
 * followed by CR LF. Each section's virtual toJsonObj and loadFromJson sit between these two ends.
 */
#include "config/uFormData.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>
#include <memory>
#include <system_error>

#include "platform/utf8.h"

namespace dadosbrutos {

namespace {

struct file_closer {
    void operator()(std::FILE* f) const noexcept { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

[[noreturn]] void throw_file_error(int err, const char* what, const std::filesystem::path& filename) {
    std::string message = what;
    message += " \"";
    message += filename.string();
    message += '"';
    throw std::system_error(err, std::generic_category(), message);
}

// Encodes one code point in 1 to 4 bytes chosen by its range; for example, U+00E9 becomes C3 A9.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// UTF-16 code units to UTF-8; lone surrogates become U+FFFD, a trailing odd byte is dropped.
std::string utf16_to_utf8(std::string_view bytes, bool big_endian) {
    auto unit_at = [&](std::size_t i) -> char16_t {
        auto b0 = static_cast<unsigned char>(bytes[i]);
        auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return static_cast<char16_t>(big_endian ? (b0 << 8 | b1) : (b1 << 8 | b0));
    };
    std::string out;
    out.reserve(bytes.size());
    const std::size_t n = bytes.size() & ~std::size_t{1};
    for (std::size_t i = 0; i < n; i += 2) {
        char16_t u = unit_at(i);
        // A high surrogate pairs only when another full unit follows it; D83D followed by DE00
        // combines to U+1F600, which takes four UTF-8 bytes.
        if (u >= 0xD800 && u <= 0xDBFF && i + 2 < n) {
            char16_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                append_utf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                i += 2;
                continue;
            }
        }
        // An unpaired high or low surrogate is replaced here rather than encoded, since surrogate
        // code points are not valid in UTF-8.
        append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t{0xFFFD} : char32_t{u});
    }
    return out;
}

// Windows-1252 (the plant tool's ANSI code page) to UTF-8. Bytes 0x80-0x9F hold the code page's own
// characters; the five it leaves undefined pass through as the control characters of the same value.
std::string windows1252_to_utf8(std::string_view bytes) {
    static constexpr char16_t high_controls[32] = {
        0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 8);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        // Only bytes 0x80 to 0x9F go through the table, indexed from 0x80. Every other byte
        // becomes the code point of the same value, so 0xE9 becomes U+00E9.
        append_utf8(out, b >= 0x80 && b < 0xA0 ? char32_t{high_controls[b - 0x80]} : char32_t{b});
    }
    return out;
}

bool parse_int32(std::string_view text, std::int32_t& value) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars accepts a leading minus but no plus or spaces, and the end check refuses trailing
    // text: "5432" passes, while "5432a" and " 5432" fail.
    auto [ptr, ec] = std::from_chars(first, last, value);
    return ec == std::errc{} && ptr == last;
}

const nlohmann::ordered_json& member_of(const nlohmann::ordered_json& json, const char* member) {
    // A value that is not an object is reported the same way as a missing member.
    if (json.is_object()) {
        auto it = json.find(member);
        if (it != json.end()) return *it;
    }
    std::string message = "Membro \"";
    message += member;
    message += "\" ausente.";
    throw TFormDataError(message);
}

[[noreturn]] void throw_bad_member(const char* member, const char* expected) {
    std::string message = "Membro \"";
    message += member;
    message += "\" não é ";
    message += expected;
    message += '.';
    throw TFormDataError(message);
}

}  // namespace

std::string TFormData::toJson() const {
    // The output is compact, and invalid UTF-8 inside a string becomes U+FFFD instead of making
    // dump throw.
    return toJsonObj().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void TFormData::loadFromJson(const std::string& jsonStr) {
    // With exceptions off, a parse failure gives a discarded value. That value, like any
    // non-object, becomes an empty object, so the section's own loadFromJson runs with no members
    // instead of failing to parse.
    auto parsed = nlohmann::ordered_json::parse(jsonStr, nullptr, false);
    if (!parsed.is_object()) parsed = nlohmann::ordered_json::object();
    loadFromJson(parsed);
}

void TFormData::saveToFile(const std::filesystem::path& filename) const {
    write_config_text(filename, toJson());
}

void TFormData::loadFromFile(const std::filesystem::path& filename) {
    // A missing file keeps the current values; any other read failure throws std::system_error
    // from read_config_text.
    if (!std::filesystem::exists(filename)) return;
    loadFromJson(read_config_text(filename));
}

std::string TFormData::readText(const nlohmann::ordered_json& json, const char* member) {
    const auto& value = member_of(json, member);
    if (value.is_string()) return value.get<std::string>();
    // Numbers and booleans are taken as their JSON text, so 5432 gives "5432" and true gives
    // "true"; null, arrays and objects throw.
    if (value.is_number() || value.is_boolean()) return value.dump();
    throw_bad_member(member, "um texto");
}

std::int32_t TFormData::readInteger(const nlohmann::ordered_json& json, const char* member) {
    const auto& value = member_of(json, member);
    constexpr auto lo = std::numeric_limits<std::int32_t>::min();
    constexpr auto hi = std::numeric_limits<std::int32_t>::max();
    // Unsigned is tested first because is_number_integer is also true for unsigned values. For
    // example, 3000000000 exceeds the 32-bit maximum and throws, while -1 goes through the signed
    // branch.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v <= static_cast<std::uint64_t>(hi)) return static_cast<std::int32_t>(v);
    } else if (value.is_number_integer()) {
        auto v = value.get<std::int64_t>();
        if (v >= lo && v <= hi) return static_cast<std::int32_t>(v);
    } else if (value.is_string()) {
        std::int32_t v = 0;
        if (parse_int32(value.get_ref<const std::string&>(), v)) return v;
    }
    throw_bad_member(member, "um número inteiro");
}

bool TFormData::readBool(const nlohmann::ordered_json& json, const char* member) {
    const auto& value = member_of(json, member);
    // Only a JSON boolean is accepted: 1 or "true" throws.
    if (value.is_boolean()) return value.get<bool>();
    throw_bad_member(member, "true ou false");
}

std::string read_config_text(const std::filesystem::path& filename) {
    file_ptr f(std::fopen(filename.c_str(), "rb"));
    if (!f) throw_file_error(errno, "Não foi possível ler o arquivo", filename);
    std::string bytes;
    char buffer[8192];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) bytes.append(buffer, n);
    // ferror may leave errno at 0, which is then reported as EIO.
    if (std::ferror(f.get())) throw_file_error(errno ? errno : EIO, "Não foi possível ler o arquivo", filename);

    std::string_view view(bytes);
    // The marks are checked in this order: UTF-8, then UTF-16 little-endian, then big-endian. The
    // UTF-8 mark is stripped and the rest is returned without validation.
    if (view.starts_with("\xEF\xBB\xBF")) return std::string(view.substr(3));
    if (view.starts_with("\xFF\xFE")) return utf16_to_utf8(view.substr(2), false);
    if (view.starts_with("\xFE\xFF")) return utf16_to_utf8(view.substr(2), true);
    // Without a byte-order mark: UTF-8 when it is valid, else the Windows tool's ANSI code page.
    if (!platform::is_valid_utf8(view)) return windows1252_to_utf8(view);
    return bytes;
}

void write_config_text(const std::filesystem::path& filename, std::string_view text) {
    // The file is written in place: "wb" empties it first.
    file_ptr f(std::fopen(filename.c_str(), "wb"));
    if (!f) throw_file_error(errno, "Não foi possível gravar o arquivo", filename);
    bool ok = std::fwrite(text.data(), 1, text.size(), f.get()) == text.size() &&
              std::fwrite("\r\n", 1, 2, f.get()) == 2;
    int err = errno;
    // fclose flushes: its failure is a failed write too.
    if (std::fclose(f.release()) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) throw_file_error(err ? err : EIO, "Não foi possível gravar o arquivo", filename);
}

}  // namespace dadosbrutos
