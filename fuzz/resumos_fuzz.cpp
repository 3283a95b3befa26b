// The pending-summary folder (Velmora_SMPSensor/resumos) as a crash, a full disk or a hand may leave it: up to
// three files of any names and contents. The tracker sends them when the broker is back.
//
// Never a crash or an exception; every file is either published once, on a topic whose serial level the broker
// accepts and with every line ended by CR LF, or moved aside to invalidos/; nothing is left behind.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "platform/utf8.h"
#include "summary/HwdH1Summary.h"
#include "support/null_session.h"

namespace {

using namespace dadosbrutos;
using fuzzing::check;
namespace fs = std::filesystem;

class checking_session : public dadosbrutos::testing::null_session {
public:
    void publish(std::string_view topic, std::string_view payload, int, bool) override {
        ++published;
        check(topic.starts_with("/IoT/") && topic.ends_with("/RESUMO"), "a summary published on another topic");
        const std::string_view serial = topic.substr(5, topic.size() - 12);
        check(!serial.empty() && platform::is_valid_utf8(serial) &&
                  serial.find_first_of(std::string_view("/+#\0\r\n", 6)) == std::string_view::npos,
              "a summary published under a serial the broker refuses");
        check(payload.ends_with("\r\n"), "a summary whose last line is not ended");
    }
    int published = 0;
};

// Files other than a write in progress (".tmp-..."), which the tracker leaves alone until it is old.
std::size_t files_in(const fs::path& folder) {
    std::size_t n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec))
        if (!e.is_directory() && !e.path().filename().string().starts_with(".tmp-")) ++n;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const fs::path base = fuzzing::fresh_folder("resumos");
    checking_session mqtt;
    THwdH1Summary summary(mqtt, base);

    std::set<std::string> names;
    const int count = in.ConsumeIntegralInRange(1, 3);
    for (int i = 0; i < count; ++i) {
        std::string name = in.ConsumeRandomLengthString(40);
        for (char& c : name)
            if (c == '/' || c == '\0') c = '_';
        if (name.empty() || name == "." || name == ".." || !names.insert(name).second) continue;
        fuzzing::write_file(summary.resumosPath() / name, in.ConsumeRandomLengthString(512));
    }
    const std::size_t before = files_in(summary.resumosPath());
    summary.SendPending();  // an exception here is the crash

    const std::size_t aside = files_in(summary.invalidPath());
    check(files_in(summary.resumosPath()) == 0, "a pending file was neither sent nor moved aside");
    check(static_cast<std::size_t>(mqtt.published) + aside == before, "a pending file was sent twice or lost");
    return 0;
}
