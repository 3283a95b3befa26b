#include "config/uCompoundFormData.h"

#include <stdexcept>

namespace dadosbrutos {

void TCompoundFormData::loadFromFile(const std::filesystem::path& pFilename) {
    if (!std::filesystem::exists(pFilename)) return;
    const auto parsed = nlohmann::ordered_json::parse(read_config_text(pFilename), nullptr, false);
    if (parsed.is_discarded()) return;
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
        } catch (const std::exception&) {
            // A bad section keeps what its own rules leave; the others still load.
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
