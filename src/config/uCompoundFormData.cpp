#include "config/uCompoundFormData.h"

#include <algorithm>
#include <stdexcept>

#include "common/uRegisterLog.h"

namespace dadosbrutos {

namespace {

void log_not_loaded(const std::filesystem::path& file, const std::string& reason) {
    TRegisterLog::Log(PackageLogLabel,
                      "[TCompoundFormData::loadFromFile()] O arquivo de configuração \"" + file.string() +
                          "\" não pôde ser carregado, valores padrão mantidos: " + reason,
                      true);
}

// Where the parser stopped, as line and column of the text. Its own message quotes the text near the error,
// which may be a password.
std::string syntax_error_place(const std::string& text, std::size_t byte) {
    const std::size_t end = std::min(text.size(), byte == 0 ? 0 : byte - 1);  // byte counts from 1
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < end; ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return "erro de sintaxe JSON na linha " + std::to_string(line) + ", coluna " +
           std::to_string(end - line_start + 1);
}

}  // namespace

void TCompoundFormData::loadFromFile(const std::filesystem::path& pFilename) {
    if (!std::filesystem::exists(pFilename)) return;
    nlohmann::ordered_json parsed;
    const std::string text = read_config_text(pFilename);
    try {
        parsed = nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::ordered_json::parse_error& e) {
        // Nothing is loaded; without this line the service would quietly run on its defaults.
        log_not_loaded(pFilename, syntax_error_place(text, e.byte));
        return;
    } catch (const nlohmann::ordered_json::exception&) {
        // A number too large for the parser (out_of_range): its message quotes the text, which stays out of the log.
        log_not_loaded(pFilename, "número fora do alcance do leitor de JSON");
        return;
    }
    if (!parsed.is_object()) {
        std::string message = "[TCompoundFormData::loadFromFile()]Conversão de tipo inválida: \"";
        message += pFilename.string();
        message += "\" não contém um objeto JSON.";
        throw std::runtime_error(message);
    }
    for (const auto& item : _collection) {
        if (item.jsonKey.empty() || item.formData == nullptr) continue;
        try {
            auto it = parsed.find(item.jsonKey);
            if (it != parsed.end() && it->is_object()) item.formData->loadFromJson(*it);
        } catch (const std::exception& e) {
            // A bad section keeps what its own rules leave; the others still load.
            log_not_loaded(pFilename, "seção \"" + item.jsonKey + "\": " + e.what());
        }
    }
}

void TCompoundFormData::loadFromFile() {
    if (filename.empty())
        throw std::invalid_argument(
            "[TCompoundFormData::loadFromFile()]A propriedade \"filename\" precisa ser preenchida.");
    loadFromFile(filename);
}

void TCompoundFormData::saveToFile(const std::filesystem::path& pFilename) const {
    if (_collection.empty()) return;
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    for (const auto& item : _collection) {
        if (item.jsonKey.empty() || item.formData == nullptr) continue;
        json[item.jsonKey] = item.formData->toJsonObj();
    }
    write_config_text(pFilename, json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void TCompoundFormData::saveToFile() const {
    if (filename.empty())
        throw std::invalid_argument(
            "[TCompoundFormData::saveToFile()]A propriedade \"filename\" precisa ser preenchida.");
    saveToFile(filename);
}

}  // namespace dadosbrutos
