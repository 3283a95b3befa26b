// The spool folder's receive journal ("entrada"), as a crash, a full disk, a copy or a hand may leave it: any bytes.
// The next process reads the spool cut it keeps, then hands every entry it reads past the mark to the handler chain
// again.
//
// Never a crash; never more entries than the ring can hold; a writer takes any such file over, and a message it
// keeps next is read back last.

#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "persistence/receive_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dadosbrutos;
    using fuzzing::check;
    constexpr std::uint64_t data_bytes = 4096;  // the seeds are files of this ring size
    constexpr std::size_t most = data_bytes / 32;  // an entry takes at least its header
    const auto file = fuzzing::scratch_folder() / "entrada";
    fuzzing::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    // The cut is read before the spool opens, from whatever the file holds.
    (void)receive_journal::cut_from(file, 0);
    std::uint64_t identity = 1;
    if (size >= 8) std::memcpy(&identity, data + size - 8, 8);
    (void)receive_journal::cut_from(file, identity);
    std::size_t before;
    {
        receive_journal j(file, data_bytes);
        check(j.open(), "the file cannot be taken over");
        const auto left = j.take_left();
        before = left.size();
        check(before <= most, "more entries than the ring holds");
        if (j.keep("/IoT/M0012/C1", "fuzz", 42) == 0) return 0;  // a ring full of entries left: nothing released
    }
    receive_journal again(file, data_bytes);
    check(again.open(), "the file cannot be opened again");
    const auto left = again.take_left();
    check(left.size() == before + 1, "an entry was lost or made up");
    check(left.back().topic == "/IoT/M0012/C1" && left.back().payload == "fuzz" && left.back().stamp_us == 42,
          "what was kept is not read back last");
    return 0;
}
