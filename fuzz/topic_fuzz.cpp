// Topics as the broker delivers them (any bytes): the kind the metrics give them, the sensor id the handlers take
// from them, and every topic expression of the chain. Expressions ending in a text and "$" are refused or matched
// by comparing bytes before the matcher runs; each one, and any expression the fuzzer writes, is compared with the
// matcher's own answer (the same expression wrapped in "(?:...)", which the byte comparison never takes).
//
// Never a crash; the kind matches the topic's last level; the sensor id is the expressions' group 1 when they
// match; the byte comparison and the matcher agree on the match and on every group.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "domain/collector_metrics.h"
#include "fuzz_support.h"
#include "handlers/uMQTTReqHandler.h"
#include "platform/regex.h"

namespace {

using namespace dadosbrutos;
using fuzzing::check;
using platform::regex;

constexpr std::array<std::string_view, 8> kDataKinds = {"H1",    "C1",        "D1",     "HORIMETRO",
                                                        "DADOS", "DADOSPLUS", "ALARME", "MENSAGEM"};
constexpr std::array<std::string_view, 4> kControl = {"PERSISTIRDADOSBRUTOS", "RELOAD_IGNORE_LIST", "ISALIVE",
                                                      "BATIMENTO"};

// An expression compiled both ways: as it stands (with the byte comparison when it applies) and wrapped.
struct pair_of_expressions {
    regex plain;
    regex wrapped;
};

std::optional<pair_of_expressions> compile(std::string_view pattern, std::uint32_t options) {
    try {
        regex plain(pattern, options);
        regex wrapped("(?:" + std::string(pattern) + ")", options);
        return pair_of_expressions{std::move(plain), std::move(wrapped)};
    } catch (const std::invalid_argument&) {
        return std::nullopt;  // not an expression (or not one that survives wrapping)
    }
}

void check_same(const pair_of_expressions& e, std::string_view subject) {
    regex::match a, b;
    bool ma = false, mb = false;
    try {
        ma = e.plain.search(subject, a);
        mb = e.wrapped.search(subject, b);
    } catch (const std::runtime_error&) {
        return;  // the matcher's limits: the byte comparison may have answered without reaching them
    }
    check(ma == mb, "the byte comparison and the matcher disagree on a match");
    check(e.plain.search(subject) == ma, "search with and without groups disagree");
    if (!ma) return;
    check(a.size() == b.size(), "the byte comparison and the matcher report different group counts");
    for (std::size_t i = 0; i < a.size(); ++i) {
        check(a.set(i) == b.set(i), "a group is set on one side only");
        check(a[i].data() == b[i].data() && a[i].size() == b[i].size(), "a group differs");
    }
}

const std::vector<pair_of_expressions>& chain_expressions() {
    static const auto all = [] {
        const std::string prefix(TopicPrefixRegex);
        std::vector<pair_of_expressions> out;
        for (const std::string& p : {std::string("/C1$"), std::string("/D1$"), std::string("/DADOS$"),
                                     std::string("/DADOSPLUS$"), std::string("/HORIMETRO$"), prefix + "H1$",
                                     prefix + "(ALARME|MENSAGEM)$", prefix + "PERSISTIRDADOSBRUTOS"})
            out.push_back(*compile(p, regex::not_empty));
        return out;
    }();
    return all;
}

void check_kind(std::string_view topic) {
    const auto slash = topic.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? topic : topic.substr(slash + 1);
    const auto kind = kind_of_topic(topic);
    const auto k = static_cast<std::size_t>(kind);
    if (k < kDataKinds.size())
        check(last == kDataKinds[k], "a data kind that is not the topic's last level");
    else if (kind == message_kind::controle)
        check(std::find(kControl.begin(), kControl.end(), last) != kControl.end(), "a control kind for another level");
    else
        check(std::find(kDataKinds.begin(), kDataKinds.end(), last) == kDataKinds.end() &&
                  std::find(kControl.begin(), kControl.end(), last) == kControl.end(),
              "a known last level counted as another kind");
}

void check_sensor(std::string_view topic) {
    std::string_view id;
    try {
        id = sensor_field(topic);
    } catch (const std::runtime_error&) {
        return;
    }
    check(!id.empty() && id.find('/') == std::string_view::npos, "a sensor id that is empty or holds a slash");
    check(id.data() >= topic.data() && id.data() + id.size() <= topic.data() + topic.size(),
          "a sensor id outside its topic");
    static const regex prefix(TopicPrefixRegex, regex::not_empty);
    regex::match m;
    if (prefix.search(topic, m)) check(m[1] == id, "the sensor id is not the expressions' group 1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string pattern = in.ConsumeRandomLengthString(64);
    const std::uint32_t options = in.ConsumeBool() ? regex::not_empty : regex::none;
    const std::string topic = in.ConsumeRemainingBytesAsString();

    check_kind(topic);
    check_sensor(topic);
    for (const auto& e : chain_expressions()) check_same(e, topic);
    if (const auto e = compile(pattern, options)) {
        check_same(*e, topic);
        // The expression's own text, and its text with line ends after it, are the likeliest to match.
        check_same(*e, pattern);
        check_same(*e, topic + pattern.substr(0, pattern.size() - (pattern.empty() ? 0 : 1)) + "\r\n");
    }
    return 0;
}
