/*
 * Exercises the regex wrapper through what callers see: whether search finds a match under each
 * option flag, what the capture groups of a match point at, how replace_all rewrites a subject,
 * and how construction fails. Table-driven cases pair a pattern, options and subject with the
 * expected verdict. A second suite holds each suffix pattern to the same pattern wrapped in a
 * non-capturing group, so the byte-comparison answer and the PCRE2 answer must agree, groups
 * included. The remaining tests cover empty views, the group limit, sharing one expression between
 * threads, and moves.
 */
#include "platform/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace dadosbrutos::platform {
namespace {

// One row of the search table; options is a bitwise OR of the regex flags, for example not_empty |
// caseless.
struct SearchCase {
    std::string_view pattern;
    std::uint32_t options;
    std::string_view subject;
    bool matches;
};

class RegexSearch : public ::testing::TestWithParam<SearchCase> {};

// Only the boolean from search is checked; the pattern and subject go into the failure message so
// the failing row can be found in the table.
TEST_P(RegexSearch, MatchesAsPcreDoes) {
    const SearchCase& c = GetParam();
    const regex rx(c.pattern, c.options);
    EXPECT_EQ(rx.search(c.subject), c.matches) << c.pattern << " on \"" << c.subject << "\"";
}

// The 4-to-25 rows sit on each bound: S123 has 4 characters and passes, S12 has 3 and fails, 25
// letters pass and 26 fail, and M-012 fails because '-' is not a word character. With not_empty,
// x* finds nothing in "abc" but takes the single x in "abxc".
INSTANTIATE_TEST_SUITE_P(
    Cases, RegexSearch,
    ::testing::Values(
        // Unanchored: found anywhere, anchored only where "$" says.
        SearchCase{"/DADOS$", regex::not_empty, "/IoT/S1234/DADOS", true},
        SearchCase{"/DADOS$", regex::not_empty, "/IoT/S1234/DADOSPLUS", false},
        SearchCase{"/C1$", regex::not_empty, "x/C1", true},
        // The shared prefix: 4 to 25 word characters.
        SearchCase{"^/IoT/([\\w\\d]{4,25})/H1$", regex::not_empty, "/IoT/S123/H1", true},
        SearchCase{"^/IoT/([\\w\\d]{4,25})/H1$", regex::not_empty, "/IoT/S12/H1", false},
        SearchCase{"^/IoT/([\\w\\d]{4,25})/H1$", regex::not_empty, "/IoT/ABCDEFGHIJKLMNOPQRSTUVWXY/H1", true},
        SearchCase{"^/IoT/([\\w\\d]{4,25})/H1$", regex::not_empty, "/IoT/ABCDEFGHIJKLMNOPQRSTUVWXYZ/H1", false},
        SearchCase{"^/IoT/([\\w\\d]{4,25})/H1$", regex::not_empty, "/IoT/M-012/H1", false},
        // Case: sensitive unless caseless.
        SearchCase{"^(normal|unavailable|-1)$", regex::not_empty, "NORMAL", false},
        SearchCase{"^(normal|unavailable|-1)$", regex::not_empty | regex::caseless, "NORMAL", true},
        SearchCase{"^(normal|unavailable|-1)$", regex::not_empty | regex::caseless, "UnAvailable", true},
        SearchCase{"^(normal|unavailable|-1)$", regex::not_empty | regex::caseless, "normally", false},
        SearchCase{"^(normal|unavailable|-1)$", regex::not_empty | regex::caseless, "-10", false},
        // not_empty: a pattern that could match nothing must match something.
        SearchCase{"x*", regex::none, "abc", true},
        SearchCase{"x*", regex::not_empty, "abc", false},
        SearchCase{"x*", regex::not_empty, "abxc", true},
        // Multi-line: ^ and $ at every line break (LF, CR LF or CR).
        SearchCase{"^1$", regex::not_empty, "0\n1", false},
        SearchCase{"^1$", regex::not_empty | regex::multiline, "0\n1", true},
        SearchCase{"^1$", regex::not_empty | regex::multiline, "1\r\n0", true},
        SearchCase{"^1$", regex::not_empty | regex::multiline, "0\r1", true},
        SearchCase{"^1$", regex::not_empty | regex::multiline, "01\n10", false},
        // Subjects are bytes: embedded NUL and bytes that are not UTF-8 are just bytes.
        SearchCase{"b$", regex::not_empty, std::string_view("a\0b", 3), true},
        SearchCase{"/C1$", regex::not_empty, "\xFF\xFE/C1", true}));

// Expressions that end in a text and "$" refuse most subjects by comparing bytes, and a bare text and "$" is
// answered that way altogether. Wrapped in a non-capturing group, the same expression always goes through PCRE2:
// both must agree on every subject, the groups and the line breaks at the end included.
class RegexSuffix : public ::testing::TestWithParam<std::string_view> {};

// Each subject is searched three times: once wrapped, for the reference verdict and groups, then
// directly without and with a match object, so both overloads of search are held to the same
// answer.
TEST_P(RegexSuffix, AgreesWithTheMatcher) {
    const std::string_view pattern = GetParam();
    const regex direct(pattern, regex::not_empty);
    // The non-capturing group adds no group, so group numbers stay the same in the direct and the
    // wrapped expression.
    const regex wrapped("(?:" + std::string(pattern) + ")", regex::not_empty);
    // The subjects probe the end of the string: a trailing LF, CR, CR LF or doubled break, a space
    // or letter after the suffix, a change of case, an embedded NUL in a 9-byte view, and subjects
    // shorter than the suffix, down to the empty one.
    const std::string_view subjects[] = {
        "", "/C1", "/IoT/S1/C1", "/IoT/S1/C1\n", "/IoT/S1/C1\r", "/IoT/S1/C1\r\n", "/IoT/S1/C1\n\n",
        "/IoT/S1/C1\n\r", "/IoT/S1/C1\r\r\n", "/IoT/S1/C1 ", "/IoT/S1/c1", "/IoT/S1/C1x", "/C1/C1", "C1", "\n/C1",
        std::string_view("/IoT/\0/C1", 9), "/IoT/S1/DADOSPLUS", "/IoT/S1/DADOSPLUS\r\n", "/IoT/S1/XDADOSPLUS",
        "/IoT/S0001/H1", "/IoT/S0001/H1\n", "/IoT/S01/H1", "/IoT/S0001/H", "/IoT/S0001/XH1", "a", "b/H1", "5/H1",
        "\\/H1", "x$", "A", "ax_y-1", "x_y-1\n"};
    for (const std::string_view subject : subjects) {
        regex::match dm, wm;
        const bool expected = wrapped.search(subject, wm);
        EXPECT_EQ(direct.search(subject), expected) << pattern << " on \"" << subject << "\"";
        ASSERT_EQ(direct.search(subject, dm), expected) << pattern << " on \"" << subject << "\"";
        // Groups are compared only when both searches matched, because a failed search leaves
        // nothing to compare.
        if (!expected) continue;
        ASSERT_EQ(dm.size(), wm.size()) << pattern << " on \"" << subject << "\"";
        for (std::size_t i = 0; i < dm.size(); ++i) {
            EXPECT_EQ(dm.set(i), wm.set(i));
            // Comparing data() pointers as well as text checks that each group is a view at the
            // same offset of the same subject, not a copy.
            EXPECT_EQ(dm[i].data(), wm[i].data()) << pattern << " on \"" << subject << "\" group " << i;
            EXPECT_EQ(dm[i].size(), wm[i].size());
        }
    }
}

// Plain suffixes are mixed with endings that are not plain text: alternation, a class holding '|',
// escapes such as \d, \x41 and \cA, an escaped '$', an optional or any character before '$', a
// \Q...\E quote, and a class that opens with ']'.
INSTANTIATE_TEST_SUITE_P(
    Patterns, RegexSuffix,
    ::testing::Values("/C1$", "/DADOSPLUS$", "x_y-1$", "^/IoT/([\\w\\d]{4,25})/H1$", "a|b/H1$", "(a|b)/H1$",
                      "[|]/H1$", "\\d/H1$", "\\\\/H1$", "\\x41$", "\\cA$", "x\\$", "/H1?$", "/C.$", "\\Q/C1\\E$",
                      "[]|]a$"));

// The options that change what "$" or a letter means keep the matcher's meaning.
TEST(Regex, OptionsKeepTheirMeaningAtTheEnd) {
    // caseless also applies to the suffix: a lowercase /c1 finds an uppercase C1.
    EXPECT_TRUE(regex("/c1$", regex::not_empty | regex::caseless).search("/IoT/S1/C1"));
    EXPECT_TRUE(regex("/C1$", regex::not_empty | regex::multiline).search("/IoT/S1/C1\nx"));
    // Without multiline, '$' accepts only the end of the subject or a final line break, so a break
    // followed by x refuses the subject.
    EXPECT_FALSE(regex("/C1$").search("/IoT/S1/C1\nx"));
    // A pattern that sets its own line breaks: LF only, so a final CR is a character like any other.
    EXPECT_FALSE(regex("(*LF)/C1$").search("/IoT/S1/C1\r"));
    EXPECT_TRUE(regex("(*LF)/C1$").search("/IoT/S1/C1\n"));
}

TEST(Regex, GroupsAreViewsIntoTheSubject) {
    // Group 1 and the optional group 2 form the first alternative and group 3 the second, so the
    // branch taken decides which groups are set.
    const regex rx("^(?:(1)(?:\\|(0|\\d{4}))?|(0))$", regex::not_empty);
    const std::string subject = "1|2030";
    regex::match m;
    ASSERT_TRUE(rx.search(subject, m));
    // size counts the whole match and the groups up to the highest one set: groups 0 to 2 here, so
    // 3. Group 3 then reads as unset and empty.
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0], "1|2030");
    EXPECT_EQ(m[1], "1");
    EXPECT_EQ(m[2], "2030");
    EXPECT_EQ(m[2].data(), subject.data() + 2);
    EXPECT_TRUE(m.set(2));
    EXPECT_FALSE(m.set(3));
    EXPECT_EQ(m[3], "");

    // Group 3 set, groups 1 and 2 unset in between.
    ASSERT_TRUE(rx.search("0", m));
    // Because group 3 is set, size is 4, even though groups 1 and 2 in between are unset and read
    // as empty.
    EXPECT_EQ(m.size(), 4u);
    EXPECT_FALSE(m.set(1));
    EXPECT_FALSE(m.set(2));
    EXPECT_TRUE(m.set(3));
    EXPECT_EQ(m[1], "");
    EXPECT_EQ(m[3], "0");

    // The same match object is reused; its size drops to 2 because the optional group 2 took no
    // part.
    ASSERT_TRUE(rx.search("1", m));
    EXPECT_EQ(m.size(), 2u);
    EXPECT_FALSE(m.set(2));

    // A failed search resets the match to size 0, and indexing it still gives an empty view rather
    // than text left from the previous search.
    EXPECT_FALSE(rx.search("2", m));
    EXPECT_EQ(m.size(), 0u);
    EXPECT_EQ(m[0], "");
}

// A default string_view has a null data pointer; it must be taken as a zero-length subject, not
// refused.
TEST(Regex, EmptyViewWithoutPointerIsAnEmptySubject) {
    const regex rx("^$", regex::none);
    EXPECT_TRUE(rx.search(std::string_view{}));
    // Per the trailing note, the one-argument constructor uses not_empty, so ^$ refuses here the
    // empty subject that regex::none accepts.
    EXPECT_FALSE(regex("^$").search(std::string_view{}));  // not_empty
    EXPECT_EQ(regex("a").replace_all(std::string_view{}, "b"), "");
}

// Twelve groups are more than are reported: the match still succeeds, and size equals max_groups.
// The checks hold only when max_groups is 10, with group 9 ("i") the last one reported and group
// 10 empty.
TEST(Regex, MoreGroupsThanReportedStillMatch) {
    const regex rx("(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)(l)");
    regex::match m;
    ASSERT_TRUE(rx.search("xxabcdefghijkl", m));
    EXPECT_EQ(m.size(), regex::max_groups);
    EXPECT_EQ(m[0], "abcdefghijkl");
    EXPECT_EQ(m[9], "i");
    EXPECT_EQ(m[10], "");
}

TEST(Regex, ReplaceAll) {
    struct Case {
        std::string_view pattern;
        std::uint32_t options;
        std::string_view subject, replacement, expected;
    };
    // The rows cover ', ?$' trimming a trailing separator, a doubled quote for each quote, and an
    // empty subject. They also cover '$1' kept as written, and x* on "ab" giving "-a-b-": an empty
    // match at each of the three positions, the search stepping one byte past each. The last row
    // is a multiline ^\s+ removing the leading blanks of every line.
    const Case cases[] = {
        {", ?$", regex::not_empty, "('a', 'b'), ('c', 'd'), ", ";", "('a', 'b'), ('c', 'd');"},
        {", ?$", regex::not_empty, "no comma", ";", "no comma"},
        {"'", regex::not_empty, "O'Brien's", "''", "O''Brien''s"},
        {"a", regex::not_empty, "", "b", ""},
        {"A", regex::not_empty | regex::caseless, "aXa", "$1", "$1X$1"},  // the replacement is literal
        {"x*", regex::none, "ab", "-", "-a-b-"},                          // empty matches advance
        {"^\\s+", regex::not_empty | regex::multiline, "  a\n  b", "", "a\nb"},
    };
    for (const Case& c : cases) {
        const regex rx(c.pattern, c.options);
        EXPECT_EQ(rx.replace_all(c.subject, c.replacement), c.expected) << c.pattern << " on " << c.subject;
    }
}

// The exception message must contain the pattern, so a bad expression can be identified from the
// message alone.
TEST(Regex, InvalidPatternThrowsWithItsText) {
    try {
        regex rx("(unclosed");
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("(unclosed"), std::string::npos) << e.what();
    }
}

// Both threads use one const regex at the same time, 20000 searches each with different sensor
// names, so any state shared between searches would show up as a wrong group 1.
TEST(Regex, OneExpressionServesSeveralThreadsAtOnce) {
    const regex rx("^/IoT/([\\w\\d]{4,25})/(ALARME|MENSAGEM)$");
    // Each ok flag is written by one thread only and read after join, so it needs no further
    // synchronisation.
    auto work = [&rx](std::string sensor, bool* ok) {
        const std::string topic = "/IoT/" + sensor + "/MENSAGEM";
        for (int i = 0; i < 20000; ++i) {
            regex::match m;
            if (!rx.search(topic, m) || m[1] != sensor || m[2] != "MENSAGEM") {
                *ok = false;
                return;
            }
        }
        *ok = true;
    };
    bool ok1 = false, ok2 = false;
    std::thread t1(work, "SENSOR_ONE", &ok1);
    std::thread t2(work, "S2222", &ok2);
    t1.join();
    t2.join();
    EXPECT_TRUE(ok1);
    EXPECT_TRUE(ok2);
}

// Move construction and move assignment must both hand over the compiled pattern; c's own "x" is
// replaced, so c now finds /C1 at the end.
TEST(Regex, MovedExpressionKeepsWorking) {
    regex a("/C1$");
    regex b(std::move(a));
    EXPECT_TRUE(b.search("/IoT/S1/C1"));
    regex c("x");
    c = std::move(b);
    EXPECT_TRUE(c.search("/IoT/S1/C1"));
}

}  // namespace
}  // namespace dadosbrutos::platform
