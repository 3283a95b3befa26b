/*
 * Lists the non-folder entries of a folder whose names match a shell glob, then sorts such a list
 * by write date. Each entry's date comes from GetFileDateTime and its size is cut to its low 32
 * bits. A failure on one entry gives a date or size of 0 instead of an exception.
 */
#include "common/uDynamic.Functions.h"

#include <fnmatch.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

namespace dadosbrutos {

void LoadListArquivos(const std::filesystem::path& pDiretorio, std::string_view pMascara, TListArquivos& pLista) {
    std::error_code ec;
    if (!std::filesystem::is_directory(pDiretorio, ec)) {
        throw std::runtime_error("Diretório não existe: " + pDiretorio.string());
    }
    const std::string mask(pMascara);
    // This iterator takes no error_code, so a failure while reading the folder throws
    // std::filesystem::filesystem_error.
    for (const auto& entry : std::filesystem::directory_iterator(pDiretorio)) {
        if (entry.is_directory(ec)) continue;
        std::string name = entry.path().filename().string();
        if (::fnmatch(mask.c_str(), name.c_str(), 0) != 0) continue;
        // The date is looked up again by path, so a file removed meanwhile is listed with date 0.
        const auto date = GetFileDateTime(entry.path());
        const auto size = entry.file_size(ec);
        // When the size cannot be read, ec turns it into 0; 5368709120 bytes (5 GiB) keeps only
        // 1073741824.
        const auto low = static_cast<std::uint32_t>(ec ? 0 : size);
        pLista.push_back(std::make_unique<TInfoArquivo>(std::move(name), date, static_cast<std::int32_t>(low)));
    }
}

void SortListArquivos(std::string_view pCampo, TListArquivos& pLista) {
    if (pCampo != "Data") return;
    std::sort(pLista.begin(), pLista.end(),
              [](const std::unique_ptr<TInfoArquivo>& a, const std::unique_ptr<TInfoArquivo>& b) {
                  return a->Data < b->Data;
              });
}

std::chrono::system_clock::time_point GetFileDateTime(const std::filesystem::path& pArquivo) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(pArquivo, ec);
    // Any lookup failure gives the default time point, the epoch.
    if (ec) return {};
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(written));
}

}  // namespace dadosbrutos
