/*
 * Checks the UTF-8 helpers on a table of byte strings. is_valid_utf8 must report validity,
 * to_valid_utf8 must produce the exact repaired text, and that repaired text must always pass
 * validation. append_outside_text is checked separately: it repairs the text, limits it to a
 * number of characters, and adds the original byte count when it cuts.
 */
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace dadosbrutos::platform {
namespace {

struct Utf8Case {
    std::string_view name;
    std::string_view bytes;
    bool valid;
    std::string_view repaired;  // to_valid_utf8 of the bytes
};

// U+FFFD encoded in UTF-8, the replacement each invalid sequence turns into.
#define FFFD "\xEF\xBF\xBD"

class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Validity, ValidatesAndRepairs) {
    const Utf8Case& c = GetParam();
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(to_valid_utf8(c.bytes), c.repaired) << c.name;
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.bytes))) << c.name;
}

// The repairs show what each fault costs. A truncated sequence with a correct start, such as E2
// 82, becomes one replacement. Overlongs, surrogates, code points above U+10FFFF and an F5 lead
// become one replacement per byte. The last two rows put a fault or a two-byte character right
// after eight ASCII bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Validity,
    ::testing::Values(
        Utf8Case{"empty", "", true, ""},
        Utf8Case{"ascii", "12|300", true, "12|300"},
        Utf8Case{"ascii longer than a word", "/IoT/M0012/DADOSPLUS 12|300", true, "/IoT/M0012/DADOSPLUS 12|300"},
        Utf8Case{"nul is text", std::string_view("a\0b", 3), true, std::string_view("a\0b", 3)},
        Utf8Case{"two bytes", "Tópico ç", true, "Tópico ç"},
        Utf8Case{"three bytes", "\xE2\x82\xAC 10", true, "\xE2\x82\xAC 10"},
        Utf8Case{"four bytes", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
        Utf8Case{"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        Utf8Case{"latin-1 byte", "Alarme t\xE9rmico", false, "Alarme t" FFFD "rmico"},
        Utf8Case{"lone continuation", "a\x80z", false, "a" FFFD "z"},
        Utf8Case{"overlong slash", "\xC0\xAF", false, FFFD FFFD},
        Utf8Case{"overlong three bytes", "\xE0\x80\xAF", false, FFFD FFFD FFFD},
        Utf8Case{"surrogate", "\xED\xA0\x80", false, FFFD FFFD FFFD},
        Utf8Case{"above U+10FFFF", "\xF4\x90\x80\x80", false, FFFD FFFD FFFD FFFD},
        Utf8Case{"F5 lead", "\xF5\x80", false, FFFD FFFD},
        Utf8Case{"truncated at end", "ok\xE2\x82", false, "ok" FFFD},
        Utf8Case{"truncated before ascii", "\xF0\x9F\x98z", false, FFFD "z"},
        Utf8Case{"invalid after 8 ascii bytes", "abcdefgh\xFF", false, "abcdefgh" FFFD},
        Utf8Case{"valid after 8 ascii bytes", "abcdefgh\xC3\xA9", true, "abcdefgh\xC3\xA9"}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) {
        std::string name;
        // Test names allow only letters, digits and underscores, so every other character, spaces
        // and hyphens included, becomes '_'.
        for (char ch : info.param.name) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Outside text in a log line: repaired, at most max_chars characters, and the whole size when cut.
TEST(OutsideText, IsValidBoundedAndSaysItsSize) {
    // "ação✓ação" with a limit of 4 keeps "ação", four characters in six bytes, and reports the
    // whole input of 15 bytes. Four 0xFF bytes with a limit of 3 count as three characters once
    // repaired. The 64 << 20 input reports 67108864 bytes.
    struct outside_case {
        std::string bytes;
        std::size_t max_chars;
        std::string expected;
    } const cases[] = {
        {"C1 valor", 512, "C1 valor"},
        {"", 512, ""},
        {"t\xE9rmico", 512, "t" FFFD "rmico"},
        {std::string(512, 'x'), 512, std::string(512, 'x')},
        {std::string(513, 'x'), 512, std::string(512, 'x') + " … (513 bytes)"},
        {"ação✓ação", 4, "ação … (15 bytes)"},
        {std::string(4, '\xFF') + "abc", 3, FFFD FFFD FFFD " … (7 bytes)"},
        {std::string(64 << 20, 'p'), 512, std::string(512, 'p') + " … (67108864 bytes)"},
    };
    for (const auto& c : cases) {
        // out starts non-empty to show that the text is appended, not assigned.
        std::string out = "antes ";
        append_outside_text(out, c.bytes, c.max_chars);
        EXPECT_EQ(out, "antes " + c.expected) << c.bytes.substr(0, 40);
    }
}

}  // namespace
}  // namespace dadosbrutos::platform
