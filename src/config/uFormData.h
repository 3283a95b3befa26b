#pragma once
// A settings section of the JSON configuration file: knows its defaults and converts itself to and from a
// JSON object.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dadosbrutos {

// A member of a section that is missing or cannot be read as its field's type.
class TFormDataError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TFormData {
public:
    TFormData() = default;
    virtual ~TFormData() = default;

    // A new object with the section's members, in the order the file keeps them.
    virtual nlohmann::ordered_json toJsonObj() const = 0;
    // The compact text of toJsonObj().
    virtual std::string toJson() const;
    // Every field back to its default. Derived constructors call it (a base constructor cannot).
    virtual void reset() = 0;
    // Parses the text and loads the object. Text that is not a JSON object fails like an object without
    // members would.
    virtual void loadFromJson(const std::string& jsonStr);
    void loadFromJson(const char* jsonStr) { loadFromJson(std::string(jsonStr)); }
    virtual void loadFromJson(const nlohmann::ordered_json& json) = 0;

    // Passwords are kept as plain text in the file.
    std::string encrypt(const std::string& info) const { return info; }
    std::string decrypt(const std::string& info) const { return info; }

    // A file holding this section alone: toJson() + CR LF.
    void saveToFile(const std::filesystem::path& filename) const;
    // Loads a file holding this section alone; a missing file changes nothing.
    void loadFromFile(const std::filesystem::path& filename);

protected:
    TFormData(const TFormData&) = default;
    TFormData& operator=(const TFormData&) = default;

    static nlohmann::ordered_json jsonNumber(std::int32_t value) { return value; }
    static nlohmann::ordered_json jsonString(const std::string& value) { return value; }
    static nlohmann::ordered_json jsonBool(bool value) { return value; }

    // Member readers; each throws TFormDataError when the member is missing or of the wrong form.
    // The text form of a scalar (a number's digits, "true"/"false"); null, objects and arrays fail.
    static std::string readText(const nlohmann::ordered_json& json, const char* member);
    // A JSON integer number, or a JSON string of decimal digits; fractions and other forms fail.
    static std::int32_t readInteger(const nlohmann::ordered_json& json, const char* member);
    // JSON true or false only.
    static bool readBool(const nlohmann::ordered_json& json, const char* member);
};

// The file forms of the configuration, shared by sections and the compound file.
// Reads the whole file as UTF-8: a UTF-8 byte-order mark is skipped, a UTF-16 one (LE or BE) selects that
// encoding, otherwise the bytes are taken as UTF-8 when they are valid UTF-8 and as Windows-1252 (the plant
// tool's ANSI code page) when they are not. Throws std::system_error when the file cannot be read.
std::string read_config_text(const std::filesystem::path& filename);
// Writes `text` + CR LF as UTF-8 without a byte-order mark, creating or replacing the file.
// Throws std::system_error when the file cannot be written.
void write_config_text(const std::filesystem::path& filename, std::string_view text);

}  // namespace dadosbrutos
