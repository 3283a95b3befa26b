#pragma once
// Listing the files of a folder that match a mask, and sorting such a list by date.
// No shared state: any thread may call these, each call on its own list.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dadosbrutos {

// One listed file.
struct TInfoArquivo {
    TInfoArquivo(std::string pNome, std::chrono::system_clock::time_point pData, std::int32_t pTamanho)
        : Nome(std::move(pNome)), Data(pData), Tamanho(pTamanho) {}

    std::string Nome;                            // name inside the listed folder, without the folder
    std::chrono::system_clock::time_point Data;  // last write; the epoch (0) when the file was gone
    std::int32_t Tamanho;                        // size in bytes, low 32 bits (wraps above 2 GiB)
};

using TListArquivos = std::vector<std::unique_ptr<TInfoArquivo>>;

// Appends one entry per file (not folder) of pDiretorio whose name matches pMascara, a shell glob with * and ?
// (case-sensitive). The list is not cleared first; entries keep the order the file system returns them in.
// Throws std::runtime_error "Diretório não existe: " + pDiretorio when the folder does not exist.
void LoadListArquivos(const std::filesystem::path& pDiretorio, std::string_view pMascara, TListArquivos& pLista);

// Sorts by the named field, ascending (oldest first). Only "Data" (exact case) is known; any other name leaves
// the list as it is. Entries with equal dates keep no defined order.
void SortListArquivos(std::string_view pCampo, TListArquivos& pLista);

// Last-write time of the file, or the epoch (0) when there is no such file.
std::chrono::system_clock::time_point GetFileDateTime(const std::filesystem::path& pArquivo);

}  // namespace dadosbrutos
