/*
 * Exercises a compound JSON configuration that maps section keys to an MQTT form and a database
 * form. Each test registers both sections on a TCompoundFormData, writes a file into a per-test
 * temporary folder, loads it, and compares whole sections through small snapshot structs. SetUp
 * first loads the default credentials from the shipped INI file and resets the MQTT section, so
 * the expected defaults follow that file. The cases fix how partial, malformed or wrongly typed
 * sections fall back, which encodings are read, what a save writes byte for byte, and what is
 * logged when a file cannot be loaded.
 */
#include "config/uCompoundFormData.h"
#include "config/uDBCfgFormData.h"
#include "config/uMQTTCfgFormData.h"

#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/recorders.h"
#include "support/servers.h"

namespace dadosbrutos {
namespace {

// Real defaults file from the source tree; SetUp fails if it cannot be loaded, and the MQTT user
// name and password in mqtt_defaults are what it supplies.
const std::filesystem::path shipped_defaults = std::filesystem::path(DADOSBRUTOS_SOURCE_DIR) / "config/mqtt-defaults.ini";

// Binary mode, so CRLF endings and byte order marks are compared exactly as written; a missing
// file yields an empty string.
std::string read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Truncates, then writes the exact bytes with no newline conversion, so tests can plant BOMs,
// CRLF, NULs and bytes that are not UTF-8.
void write_bytes(const std::filesystem::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Field-by-field snapshot, so a test can say "unchanged" in one comparison.
struct MqttFields {
    std::string host, user, pass, client;
    int port, interval;
    bool reconnect, ssl;
    bool operator==(const MqttFields&) const = default;
};
// The braced order must follow MqttFields: host, user, pass, client, port, interval, reconnect,
// ssl; swapping two strings would still compile.
MqttFields fields(const TMQTTCfgFormData& m) {
    return {m.brokerHostname, m.username, m.password, m.clientID, m.port, m.autoReconnectInterval, m.autoReconnect,
            m.useSSL};
}
struct DbFields {
    std::string server, database, user, pass;
    int port;
    bool operator==(const DbFields&) const = default;
};
DbFields fields(const TDBCfgFormData& d) { return {d.server, d.database, d.username, d.password, d.port}; }

// What reset() gives once the shipped credentials are in force; failed MQTT loads are compared
// against this, with only the members read before the failure changed.
const MqttFields mqtt_defaults{"localhost", "tarvo", "qvw", "", 8883, 10, true, true};
// Database defaults, which a failing database section returns every field to (see
// DatabaseWithoutPortReturnsWholeSectionToDefaults).
const DbFields db_defaults{"localhost", "my_database", "admin", "", 8080};

class TCompoundFormDataTest : public ::testing::Test {
protected:
    // The keys given to add() are the top-level JSON member names the files use, and sections are
    // saved in the order they are added.
    void SetUp() override {
        ASSERT_TRUE(LoadDefaultCredentials(shipped_defaults));
        // mqtt was built as a member before the credentials were loaded, so it is reset to take
        // them up.
        mqtt.reset();
        conf.add("mqtt", mqtt);
        conf.add("database", db);
        // The file lives in the per-test temp_dir, so no test reads another test's file.
        conf.filename = dir.path() / "conf.json";
    }
    // Goes through the filename property, the path most tests below rely on.
    void load(std::string_view text) {
        write_bytes(conf.filename, text);
        conf.loadFromFile();
    }

    testing::temp_dir dir;
    TMQTTCfgFormData mqtt;
    TDBCfgFormData db;
    TCompoundFormData conf;
};

TEST_F(TCompoundFormDataTest, SectionsStartWithShippedDefaults) {
    EXPECT_EQ(fields(mqtt), mqtt_defaults);
    EXPECT_EQ(fields(db), db_defaults);

    // The credentials are settings, not code: reset() follows whatever is in force.
    SetDefaultCredentials("outro", "segredo");
    // reset() reads whichever credentials are in force at the time of the call.
    mqtt.reset();
    EXPECT_EQ(mqtt.username, "outro");
    EXPECT_EQ(mqtt.password, "segredo");
    // A missing INI returns false and leaves the credentials set just before in force.
    EXPECT_FALSE(LoadDefaultCredentials(dir.path() / "absent.ini"));
    EXPECT_EQ(DefaultCredentials(), std::make_pair(std::string("outro"), std::string("segredo")));
}

TEST_F(TCompoundFormDataTest, SaveWritesOneCompactLineInFileOrderAndLoadsBack) {
    mqtt.fill("broker.lan", "usr", "pw", "cli", 1883, 7, false, false);
    db.fill("db.lan", "dados", "pg", "s\u00e9nha", 5432);
    conf.saveToFile();

    // One compact line, sections in add() order, MQTT members in a fixed order that is not
    // alphabetical, the accented character kept as raw bytes rather than a JSON escape, and a CRLF
    // at the end.
    EXPECT_EQ(read_bytes(conf.filename),
              R"({"mqtt":{"broker_hostname":"broker.lan","port":1883,"username":"usr","password":"pw",)"
              R"("client_id":"cli","auto_reconnect":false,"auto_reconnect_interval":7,"use_ssl":false},)"
              R"("database":{"server":"db.lan","database":"dados","username":"pg","password":"s)"
              "\u00e9"
              R"(nha","port":5432}})"
              "\r\n");

    // A separate compound object reads the file back, proving the save holds everything the load
    // needs.
    TMQTTCfgFormData mqtt2;
    TDBCfgFormData db2;
    TCompoundFormData conf2;
    conf2.add("mqtt", mqtt2);
    conf2.add("database", db2);
    conf2.loadFromFile(conf.filename);
    EXPECT_EQ(fields(mqtt2), fields(mqtt));
    EXPECT_EQ(fields(db2), fields(db));
}

// Members are read in order and reading stops at the first absent one: broker_hostname and port
// are taken, username onward keep the defaults, and the absent database section leaves db
// untouched.
TEST_F(TCompoundFormDataTest, MqttStopsAtFirstMissingMemberKeepingWhatItRead) {
    load(R"({"mqtt":{"broker_hostname":"b1","port":1234}})");
    MqttFields expected = mqtt_defaults;
    expected.host = "b1";
    expected.port = 1234;
    EXPECT_EQ(fields(mqtt), expected);
    EXPECT_EQ(fields(db), db_defaults);
}

// use_ssl is read last and only a JSON false gives false; absent, the string "false" or 0 give
// true. Setting useSSL to the opposite first proves the load wrote it, and the interval check
// shows the earlier members were still read.
TEST_F(TCompoundFormDataTest, UseSslAbsentOrUnreadableMeansTrue) {
    const std::string head =
        R"({"mqtt":{"broker_hostname":"b","port":1,"username":"u","password":"p","client_id":"c",)"
        R"("auto_reconnect":false,"auto_reconnect_interval":3)";
    struct Case { const char* tail; bool ssl; } cases[] = {
        {"}}", true}, {R"(,"use_ssl":"false"}})", true}, {R"(,"use_ssl":0}})", true},
        {R"(,"use_ssl":false}})", false}, {R"(,"use_ssl":true}})", true}};
    for (const auto& c : cases) {
        mqtt.useSSL = !c.ssl;
        load(head + c.tail);
        EXPECT_EQ(mqtt.useSSL, c.ssl) << c.tail;
        EXPECT_EQ(mqtt.autoReconnectInterval, 3) << c.tail;
        EXPECT_FALSE(mqtt.autoReconnect) << c.tail;
    }
}

// Accepted: a JSON integer or a string of digits. Refused: any fraction (even 1883.0), a string
// with a letter, booleans, null and 4294967296, which is past the int range.
TEST_F(TCompoundFormDataTest, PortMustBeAnInteger) {
    struct Case { const char* port; bool accepted; int value; } cases[] = {
        {"1883", true, 1883}, {R"("1883")", true, 1883}, {"1883.5", false, 0}, {"1883.0", false, 0},
        {R"("18a3")", false, 0}, {"true", false, 0}, {"null", false, 0}, {"4294967296", false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        // Each case starts from reset MQTT and a filled database, so both outcomes are visible in
        // both sections.
        mqtt.reset();
        db.fill("s", "d", "u", "p", 1);
        std::string text = R"({"mqtt":{"broker_hostname":"b","port":)";
        text += c.port;
        text += R"(,"username":"u","password":"p","client_id":"c","auto_reconnect":true,"auto_reconnect_interval":9},)";
        text += R"("database":{"server":"s2","database":"d2","username":"u2","password":"p2","port":)";
        text += c.port;
        text += "}}";
        load(text);
        if (c.accepted) {
            EXPECT_EQ(mqtt.port, c.value);
            EXPECT_EQ(mqtt.autoReconnectInterval, 9);
            // The same port text feeds both sections, so both parsers accept exactly the same
            // forms.
            EXPECT_EQ(fields(db), (DbFields{"s2", "d2", "u2", "p2", c.value}));
        } else {
            // MQTT keeps the host it read before the port, and nothing after it; the database section resets.
            MqttFields expected = mqtt_defaults;
            expected.host = "b";
            EXPECT_EQ(fields(mqtt), expected);
            EXPECT_EQ(fields(db), db_defaults);
        }
    }
}

// A missing port resets every database field, unlike MQTT, which keeps the members read before the
// gap.
TEST_F(TCompoundFormDataTest, DatabaseWithoutPortReturnsWholeSectionToDefaults) {
    db.fill("s", "d", "u", "p", 1);
    load(R"({"database":{"server":"s2","database":"d2","username":"u2","password":"p2"}})");
    EXPECT_EQ(fields(db), db_defaults);
}

// Numbers and booleans become their JSON text ("12", "true", "1.5"); null is not taken as text and
// fails the section, which returns to db_defaults.
TEST_F(TCompoundFormDataTest, StringMembersTakeTheTextOfAScalar) {
    load(R"({"database":{"server":12,"database":true,"username":"u","password":1.5,"port":1}})");
    EXPECT_EQ(fields(db), (DbFields{"12", "true", "u", "1.5", 1}));
    load(R"({"database":{"server":null,"database":"d","username":"u","password":"p","port":1}})");
    EXPECT_EQ(fields(db), db_defaults);
}

// Missing file, text that is not JSON, an empty file, sections of the wrong JSON type and numbers
// past double range all leave both sections exactly as filled.
TEST_F(TCompoundFormDataTest, BadFilesAndSections) {
    mqtt.fill("h", "u", "p", "c", 1, 2, false, false);
    db.fill("s", "d", "u", "p", 3);
    const auto mqtt_before = fields(mqtt);
    const auto db_before = fields(db);

    conf.loadFromFile(dir.path() / "absent.json");
    load("this is not JSON {");
    load("");
    load(R"({"mqtt":"x","database":[1,2]})");
    // JSON whose number the parser cannot hold: it threw past the loader instead of loading nothing.
    load(R"({"mqtt":{"broker_hostname":"b","port":1e400},"database":{"server":"s2","port":-1E+999}})");
    EXPECT_EQ(fields(mqtt), mqtt_before);
    EXPECT_EQ(fields(db), db_before);

    // A top-level value that parses but is not an object is the case here that throws
    // std::runtime_error out of loadFromFile, while the bad files above were ignored.
    write_bytes(conf.filename, "[1,2]");
    EXPECT_THROW(conf.loadFromFile(), std::runtime_error);
    write_bytes(conf.filename, "42");
    EXPECT_THROW(conf.loadFromFile(), std::runtime_error);

    // A failing section does not stop the next one.
    load(R"({"mqtt":{"broker_hostname":"b"},"database":{"server":"s2","database":"d2","username":"u2","password":"p2","port":"9"}})");
    EXPECT_EQ(mqtt.brokerHostname, "b");
    EXPECT_EQ(fields(db), (DbFields{"s2", "d2", "u2", "p2", 9}));
}

// collection() exposes the raw item list, so items with an empty key or a null section can be
// planted; neither reaches the saved JSON.
TEST_F(TCompoundFormDataTest, ItemsWithoutKeyOrSectionAreSkipped) {
    TCompoundFormData c;
    c.collection().push_back({"", &mqtt});
    c.collection().push_back({"database", nullptr});
    c.add("database", db);
    const auto file = dir.path() / "c.json";
    c.saveToFile(file);
    EXPECT_EQ(read_bytes(file),
              R"({"database":{"server":"localhost","database":"my_database","username":"admin","password":"","port":8080}})"
              "\r\n");
    // An empty key makes displayName fall back to the item's type name; index 2 is the add()ed
    // item because two raw items were pushed first.
    EXPECT_EQ(c.collection()[0].displayName(), "TFormDataCollectionItem");
    EXPECT_EQ(c.collection()[2].displayName(), "database");

    // A compound with no sections creates no file at all.
    TCompoundFormData empty;
    empty.saveToFile(dir.path() / "empty.json");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "empty.json"));
}

// With filename unset, both methods throw std::invalid_argument whose message names the method and
// the property, checked byte for byte.
TEST_F(TCompoundFormDataTest, EmptyFilenamePropertyIsAnArgumentError) {
    TCompoundFormData c;
    c.add("mqtt", mqtt);
    struct Case { std::function<void()> op; const char* message; } cases[] = {
        {[&] { c.loadFromFile(); }, "[TCompoundFormData::loadFromFile()]A propriedade \"filename\" precisa ser preenchida."},
        {[&] { c.saveToFile(); }, "[TCompoundFormData::saveToFile()]A propriedade \"filename\" precisa ser preenchida."}};
    for (const auto& k : cases) {
        try {
            k.op();
            ADD_FAILURE() << "no exception for " << k.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), k.message);
        }
    }
}

// No BOM or a UTF-8 BOM reads as UTF-8; FF FE and FE FF prefixes select little- and big-endian
// UTF-16, and every variant must give the same server text and port.
TEST_F(TCompoundFormDataTest, ByteOrderMarkSelectsTheEncoding) {
    // "São Paulo 😀": non-ASCII and a character outside the BMP (a surrogate pair in UTF-16).
    const std::u16string text16 =
        u"{\"database\":{\"server\":\"S\u00e3o Paulo \U0001F600\",\"database\":\"d\",\"username\":\"u\",\"password\":\"p\",\"port\":5}}";
    // Splits each UTF-16 code unit into high and low byte in the chosen order: '{' (0x007B)
    // becomes 7B 00 little-endian and 00 7B big-endian; the emoji is already two code units in
    // text16.
    auto utf16 = [&](bool big_endian) {
        std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
        for (char16_t u : text16) {
            char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
            bytes += big_endian ? hi : lo;
            bytes += big_endian ? lo : hi;
        }
        // The (pointer, 4) constructor is needed because the literals hold NUL bytes that a plain
        // C-string constructor would stop at.
        return bytes + (big_endian ? std::string("\0\r\0\n", 4) : std::string("\r\0\n\0", 4));
    };
    const std::string utf8 =
        "{\"database\":{\"server\":\"S\u00e3o Paulo \U0001F600\",\"database\":\"d\",\"username\":\"u\",\"password\":\"p\",\"port\":5}}\r\n";
    const std::string files[] = {utf8, "\xEF\xBB\xBF" + utf8, utf16(false), utf16(true)};
    for (const auto& bytes : files) {
        // Reset each round so a value left by the previous file cannot pass the check.
        db.reset();
        load(bytes);
        EXPECT_EQ(db.server, "S\u00e3o Paulo \U0001F600");
        EXPECT_EQ(db.port, 5);
    }
}

// The plant's Windows tool writes its ANSI code page: one accented byte must not cost the whole file.
TEST_F(TCompoundFormDataTest, TextThatIsNotUtf8IsReadAsWindows1252) {
    // Bytes that are not valid UTF-8 send the whole file through Windows-1252: 0xED becomes í,
    // 0x80 the euro sign and 0x96 an en dash, as the expected strings show.
    load("{\"database\":{\"server\":\"Jundia\xED \x80\x96\",\"database\":\"d\",\"username\":\"u\","
         "\"password\":\"senh\xE1\",\"port\":5}}\r\n");
    EXPECT_EQ(fields(db), (DbFields{"Jundia\u00ed \u20ac\u2013", "d", "u", "senh\u00e1", 5}));
}

// Each failure logs one danger-coloured line: truncated JSON names the file, a failing section
// names the section, and a syntax error gives line and column.
TEST_F(TCompoundFormDataTest, AFileThatCannotBeLoadedIsLogged) {
    auto log = testing::recording_log::install();
    load("{\"mqtt\": {\"broker_hostname\": ");
    load(R"({"database":{"server":"s"}})");
    // The line says where the text breaks, never what it holds there (a password).
    load("{\"database\": {\"server\": \"s\",\r\n  \"password\": \"segr\"edo-secreto\"}}");
    testing::recording_log::uninstall();
    const auto lines = log->records_containing("não pôde ser carregado");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].text.find(conf.filename.string()), std::string::npos) << lines[0].text;
    EXPECT_NE(lines[1].text.find("seção \"database\""), std::string::npos) << lines[1].text;
    EXPECT_TRUE(lines[0].color == clDanger && lines[1].color == clDanger);
    EXPECT_TRUE(lines[2].text.ends_with("erro de sintaxe JSON na linha 2, coluna 21")) << lines[2].text;
    // Every recorded line, not only the matched ones, is searched for the text after the break.
    for (const auto& l : log->records()) EXPECT_EQ(l.text.find("edo-secreto"), std::string::npos) << l.text;
}

// A single section saves and loads on its own: the file is toJson() plus CRLF, an absent file is
// no error and leaves defaults, and text that is not an object throws TFormDataError.
TEST(TFormData, SingleSectionFileAndText) {
    ASSERT_TRUE(LoadDefaultCredentials(shipped_defaults));
    testing::temp_dir dir;
    const auto file = dir.path() / "mqtt.json";

    TMQTTCfgFormData m;
    m.fill("h", "u", "p", "c", 1, 2, false, false);
    m.saveToFile(file);
    EXPECT_EQ(read_bytes(file), m.toJson() + "\r\n");

    TMQTTCfgFormData back;
    back.loadFromFile(dir.path() / "absent.json");
    EXPECT_EQ(fields(back), mqtt_defaults);
    back.loadFromFile(file);
    EXPECT_EQ(fields(back), fields(m));

    // Text that is not an object fails like an object without members.
    EXPECT_THROW(back.loadFromJson("[1]"), TFormDataError);
    EXPECT_THROW(back.loadFromJson("nonsense"), TFormDataError);
    // On a failed load MQTT keeps its fields, while the database form below returns to its
    // defaults for the same input.
    EXPECT_EQ(fields(back), fields(m));

    TDBCfgFormData d;
    d.fill("s", "d", "u", "p", 1);
    EXPECT_THROW(d.loadFromJson(std::string("[1]")), TFormDataError);
    EXPECT_EQ(fields(d), db_defaults);
}

}  // namespace
}  // namespace dadosbrutos
