// config/conf.json as anyone may leave it: any bytes, with or without a byte-order mark, UTF-8, UTF-16 or the
// Windows tool's code page. Loaded as the package loads it (the compound file with its "mqtt" and "database"
// sections) and as a section file alone.
//
// Never a crash, never an exception other than the documented one (valid JSON that is not an object); the text
// handed to the JSON parser is UTF-8 unless the file said it was; whatever was loaded survives its own save.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/uCompoundFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"
#include "fuzz_support.h"
#include "platform/utf8.h"

namespace {

using namespace dadosbrutos;
using fuzzing::check;

struct sections {
    TMQTTCfgFormData mqtt;
    TDBCfgFormData db;
    TCompoundFormData conf;
    sections() {
        conf.add("mqtt", mqtt);
        conf.add("database", db);
    }
};

bool is_json_object(const std::string& text) {
    return nlohmann::ordered_json::parse(text, nullptr, false).is_object();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = fuzzing::fresh_folder("config");
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto file = folder / "conf.json";
    fuzzing::write_file(file, bytes);

    const std::string text = read_config_text(file);
    if (!bytes.starts_with("\xEF\xBB\xBF"))
        check(platform::is_valid_utf8(text), "the decoded configuration text is not UTF-8");

    sections loaded;
    try {
        loaded.conf.loadFromFile(file);
    } catch (const std::runtime_error&) {
        check(!is_json_object(text), "a JSON object was refused as not being one");
        check(!nlohmann::ordered_json::parse(text, nullptr, false).is_discarded(),
              "text that is not JSON threw instead of loading nothing");
    }

    // What was loaded is written and read back unchanged.
    const auto saved = folder / "saved.json";
    loaded.conf.saveToFile(saved);
    sections again;
    again.conf.loadFromFile(saved);
    check(again.mqtt.toJson() == loaded.mqtt.toJson(), "the MQTT section changed in a save and load");
    check(again.db.toJson() == loaded.db.toJson(), "the database section changed in a save and load");

    // A section file alone: a member missing or of the wrong form is the one error it reports.
    for (TFormData* section : {static_cast<TFormData*>(&again.mqtt), static_cast<TFormData*>(&again.db)}) {
        try {
            section->loadFromFile(file);
        } catch (const TFormDataError&) {
        }
    }
    return 0;
}
