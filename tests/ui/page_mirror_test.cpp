#include "ui/page_mirror.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/uRegisterLog.h"

namespace {

using dadosbrutos::page_mirror;
using dadosbrutos::TColor;

std::string numbered(std::size_t k) { return "linha " + std::to_string(k); }

void fill(page_mirror& m, std::size_t n) {
    for (std::size_t k = 0; k < n; ++k) m.append_line(numbered(k), dadosbrutos::clBlack, true);
}

struct TrimCase {
    const char* name;
    std::size_t before;       // lines already held
    bool trim;                // the source-labelled overload asks for trimming
    std::size_t after;        // lines held after one more append
    std::string first;        // the oldest line kept
};

class PageMirrorTrim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(PageMirrorTrim, KeepsTheNewestLines) {
    const auto& c = GetParam();
    page_mirror m;
    fill(m, c.before);
    bool trimmed_seen = false;
    m.set_listener([&](const dadosbrutos::mirror_line&, bool trimmed) { trimmed_seen = trimmed; });
    m.append_line("nova", 255, c.trim);
    const auto lines = m.lines();
    ASSERT_EQ(lines.size(), c.after);
    EXPECT_EQ(lines.front().text, c.first);
    EXPECT_EQ(lines.back().text, "nova");
    EXPECT_EQ(lines.back().color, 255u);
    EXPECT_EQ(trimmed_seen, c.after == page_mirror::keep_after_trim + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageMirrorTrim,
    ::testing::Values(TrimCase{"exactly_1000_not_trimmed", 1000, true, 1001, numbered(0)},
                      // 1001 lines: the oldest 701 go, lines 701..1000 stay, the new one follows as line 300.
                      TrimCase{"over_1000_keeps_newest_300", 1001, true, 301, numbered(701)},
                      TrimCase{"colour_overload_never_trims", 1001, false, 1002, numbered(0)},
                      TrimCase{"empty", 0, true, 1, "nova"}),
    [](const auto& info) { return std::string(info.param.name); });

// A listener attached together with a snapshot sees exactly the lines after it, while writers keep appending.
TEST(PageMirror, SnapshotAndListenerNeitherLoseNorRepeatLines) {
    page_mirror m;
    constexpr int writers = 4, per_writer = 400;
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            for (int k = 0; k < per_writer; ++k)
                m.append_line(std::to_string(w) + ":" + std::to_string(k), dadosbrutos::clBlack, false);
        });
    std::vector<std::string> seen;
    bool attached = false;  // read and written under the mirror's lock only, as the page's event hub does
    m.set_listener([&](const dadosbrutos::mirror_line& l, bool) {
        if (attached) seen.push_back(l.text);
    });
    go = true;
    m.with_lines([&](const auto& lines) {
        for (const auto& l : lines) seen.push_back(l.text);
        attached = true;
    });
    for (auto& t : threads) t.join();

    const auto all = m.lines();
    ASSERT_EQ(all.size(), static_cast<std::size_t>(writers * per_writer));
    ASSERT_EQ(seen.size(), all.size());
    for (std::size_t k = 0; k < all.size(); ++k) EXPECT_EQ(seen[k], all[k].text) << k;
}

// Through the log register: the page gets the mirror lines, labelled and coloured as the register builds them.
TEST(PageMirror, ReceivesTheRegistersLines) {
    auto m = std::make_shared<page_mirror>();
    dadosbrutos::TRegisterLog::SetProperties(m, {}, "DadosBrutos", 30);
    dadosbrutos::TRegisterLog::Log("TCncDadosBruto", "perigo", true);
    dadosbrutos::TRegisterLog::Log("Parando serviço...", dadosbrutos::clRed);
    dadosbrutos::TRegisterLog::SetProperties(nullptr, {}, "DadosBrutos", 30);
    const auto lines = m->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].text.find("  [TCncDadosBruto] perigo"), std::string::npos);
    EXPECT_EQ(lines[0].color, dadosbrutos::clDanger);
    EXPECT_TRUE(lines[1].text.ends_with("  Parando serviço..."));
    EXPECT_EQ(lines[1].color, dadosbrutos::clRed);
}

}  // namespace
