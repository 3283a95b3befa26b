/*
 * Checks the pipe-separated text form of TResumoReg. BuildLine writes the time in the process's
 * local zone with its offset, and Split reads a line back, accepting other offsets, a missing
 * offset and a date with no time. On a malformed line Split throws std::invalid_argument and
 * leaves the record as it was. The fixture sets TZ for each case and restores it afterwards, and
 * H1StateName's naming of raw values is checked on its own.
 */
#include "summary/IoT.ResumoReg.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

namespace dadosbrutos {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Runs the test in a given local time zone and restores the process's zone afterwards.
class TResumoRegTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* tz = std::getenv("TZ")) saved_ = tz;
    }
    // tzset makes the C library read TZ again; without it the zone of one test would carry over
    // into the next.
    void TearDown() override {
        if (saved_) ::setenv("TZ", saved_->c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    // In POSIX TZ strings the number after the name is hours west of UTC, so "<-03>3" is UTC−3 and
    // "<+0530>-5:30" is UTC+5:30.
    static void zone(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    // 2024-03-05 17:07:09.123 UTC
    static system_clock::time_point instant() { return sys_days{2024y / March / 5} + 17h + 7min + 9s + 123ms; }

    static TResumoReg example() {
        return {.sensorId = "M0012",
                .dataHora = instant(),
                .tag = "H1",
                .tagId = "99",
                .valor = "STOP",
                .valorAnterior = "ACTIVE",
                .alterouEstado = "1",
                .tempoAcumulado = 3600};
    }
    static void expect_same(const TResumoReg& a, const TResumoReg& b) {
        EXPECT_EQ(a.sensorId, b.sensorId);
        EXPECT_EQ(a.dataHora, b.dataHora);
        EXPECT_EQ(a.tag, b.tag);
        EXPECT_EQ(a.tagId, b.tagId);
        EXPECT_EQ(a.valor, b.valor);
        EXPECT_EQ(a.valorAnterior, b.valorAnterior);
        EXPECT_EQ(a.alterouEstado, b.alterouEstado);
        EXPECT_EQ(a.tempoAcumulado, b.tempoAcumulado);
    }

private:
    std::optional<std::string> saved_;
};

TEST_F(TResumoRegTest, BuildLineWritesLocalTimeWithOffsetAndSplitReadsItBack) {
    // Fields on the line run sensorId, time, tag, tagId, valor, tempoAcumulado, alterouEstado,
    // valorAnterior, which is not the struct's order. Example: 17:07:09.123 UTC is written
    // 14:07:09.123-03:00 at UTC−3, and UTC itself is written with Z.
    struct Case { const char* tz; const char* line; } cases[] = {
        {"<-03>3", "M0012|2024-03-05T14:07:09.123-03:00|H1|99|STOP|3600|1|ACTIVE"},
        {"UTC0", "M0012|2024-03-05T17:07:09.123Z|H1|99|STOP|3600|1|ACTIVE"},
        {"<+0530>-5:30", "M0012|2024-03-05T22:37:09.123+05:30|H1|99|STOP|3600|1|ACTIVE"},
        {"<-0930>9:30", "M0012|2024-03-05T07:37:09.123-09:30|H1|99|STOP|3600|1|ACTIVE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tz);
        zone(c.tz);
        const auto r = example();
        EXPECT_EQ(r.BuildLine(), c.line);
        TResumoReg back;
        back.Split(c.line);
        expect_same(back, r);
    }
}

TEST_F(TResumoRegTest, SplitAcceptsAnyOffsetForTheSameInstant) {
    zone("<-03>3");
    // All five stamps are the same instant. An offset without a colon reads like one with it. A
    // stamp with no offset is taken in the current zone, so 14:07 at UTC−3 is 17:07 UTC. A comma
    // with seven fraction digits is accepted, so the result is floored to milliseconds before
    // comparing.
    for (const char* stamp : {"2024-03-05T17:07:09.123Z", "2024-03-05T18:07:09.123+01:00", "2024-03-05T18:07:09.123+0100",
                              "2024-03-05T14:07:09.123", "2024-03-05T14:07:09,1234567-03:00"}) {
        TResumoReg r;
        r.Split(std::string("M1|") + stamp + "|H1|99|ACTIVE|5|0|ACTIVE");
        EXPECT_EQ(floor<milliseconds>(r.dataHora), instant()) << stamp;
    }
    TResumoReg r;
    r.Split("M1|2024-03-05|H1|99|ACTIVE|5|0|ACTIVE");
    // A date alone means local midnight, and 00:00 at UTC−3 is 03:00 UTC.
    EXPECT_EQ(r.dataHora, sys_days{2024y / March / 5} + 3h);
}

TEST_F(TResumoRegTest, NegativeAndEmptyFieldsRoundTrip) {
    zone("UTC0");
    auto r = example();
    r.tempoAcumulado = -42;
    EXPECT_EQ(r.BuildLine(), "M0012|2024-03-05T17:07:09.123Z|H1|99|STOP|-42|1|ACTIVE");
    TResumoReg back;
    back.Split(r.BuildLine());
    expect_same(back, r);

    TResumoReg empty;
    empty.dataHora = instant() + 456us;  // below a millisecond: not kept on the line
    EXPECT_EQ(empty.BuildLine(), "|2024-03-05T17:07:09.123Z||||0||");
    back = example();
    // Splitting over a filled record replaces every field, including with empty ones.
    back.Split(empty.BuildLine());
    empty.dataHora = instant();
    expect_same(back, empty);
}

TEST_F(TResumoRegTest, SplitRejectsMalformedLinesAndLeavesTheRecord) {
    zone("UTC0");
    // These cover too few pieces, an empty line, month 13, 30 February, hour 24, a one-digit
    // offset, a non-ISO date, an empty time, a non-numeric or empty tempoAcumulado, and one past
    // the largest 32-bit signed integer.
    const char* bad[] = {
        "M0012|2024-03-05T17:07:09.123Z|H1|99|STOP|3600|1",  // seven pieces
        "",
        "M0012|2024-13-05T17:07:09.123Z|H1|99|STOP|3600|1|ACTIVE",
        "M0012|2024-02-30T17:07:09.123Z|H1|99|STOP|3600|1|ACTIVE",
        "M0012|2024-03-05T24:07:09Z|H1|99|STOP|3600|1|ACTIVE",
        "M0012|2024-03-05T17:07:09.123+3|H1|99|STOP|3600|1|ACTIVE",
        "M0012|05/03/2024 17:07|H1|99|STOP|3600|1|ACTIVE",
        "M0012||H1|99|STOP|3600|1|ACTIVE",
        "M0012|2024-03-05T17:07:09.123Z|H1|99|STOP|36x0|1|ACTIVE",
        "M0012|2024-03-05T17:07:09.123Z|H1|99|STOP||1|ACTIVE",
        "M0012|2024-03-05T17:07:09.123Z|H1|99|STOP|2147483648|1|ACTIVE",
    };
    for (const char* line : bad) {
        auto r = example();
        EXPECT_THROW(r.Split(line), std::invalid_argument) << line;
        // A failed Split must leave every field as it was, never a half-parsed record.
        expect_same(r, example());
    }
    // Pieces beyond the eighth are ignored.
    TResumoReg r;
    r.Split("M0012|2024-03-05T17:07:09.123Z|H1|99|STOP|3600|1|ACTIVE|extra");
    expect_same(r, example());
}

TEST(H1StateName, NamesTheRawValue) {
    struct Case { const char* value; const char* name; } cases[] = {
        {"-1", "POWER_OFF"}, {"0", "STOP"}, {"1", "ACTIVE"}, {"", "ACTIVE"}, {"2", "ACTIVE"},
        {" 0", "ACTIVE"}, {"-1 ", "ACTIVE"}, {"00", "ACTIVE"}, {"-01", "ACTIVE"}};
    // Only the exact strings "-1" and "0" get their own names. Padded, zero-prefixed, empty or
    // other values all name ACTIVE.
    for (const auto& c : cases) EXPECT_EQ(H1StateName(c.value), c.name) << '"' << c.value << '"';
}

}  // namespace
}  // namespace dadosbrutos
