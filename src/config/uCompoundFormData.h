#pragma once
// The configuration file as a whole: one JSON object whose members are the sections, in the order of the
// items. The compound refers to its sections; their owner keeps them alive.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/uFormData.h"

namespace dadosbrutos {

struct TFormDataCollectionItem {
    std::string jsonKey;
    TFormData* formData = nullptr;  // not owned

    // jsonKey, or the item's type name when the key is empty.
    std::string displayName() const { return jsonKey.empty() ? "TFormDataCollectionItem" : jsonKey; }
};

class TCompoundFormData {
public:
    std::filesystem::path filename;

    std::vector<TFormDataCollectionItem>& collection() noexcept { return _collection; }
    const std::vector<TFormDataCollectionItem>& collection() const noexcept { return _collection; }
    void add(std::string jsonKey, TFormData& formData) { _collection.push_back({std::move(jsonKey), &formData}); }

    // Loads every section found in the file. A missing file or text that the JSON parser cannot read (not JSON,
    // or a number too large for it) loads nothing; valid JSON
    // that is not an object throws std::runtime_error; an unreadable file throws std::system_error. A section's
    // own error is swallowed.
    void loadFromFile(const std::filesystem::path& pFilename);
    // The same with `filename`; std::invalid_argument when it is empty.
    void loadFromFile();
    // Writes every section as one compact line + CR LF; nothing is written when there are no items.
    void saveToFile(const std::filesystem::path& pFilename) const;
    // The same with `filename`; std::invalid_argument when it is empty.
    void saveToFile() const;

private:
    std::vector<TFormDataCollectionItem> _collection;
};

}  // namespace dadosbrutos
