// The spool folder's file of messages whose rows were written ("recebidas"), as a crash, a full disk, a copy or a
// hand may leave it: any bytes. The next process seeds its redelivery check with it.
//
// Never a crash; never more entries than the ring holds; a writer takes any such file over, and what it writes next
// is read back last.

#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "persistence/received_ring.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace dadosbrutos;
    using fuzzing::check;
    const auto file = fuzzing::scratch_folder() / "recebidas";
    fuzzing::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
    check(received_ring::load(file, "s").size() <= received_ring::capacity, "more entries than the ring holds");
    {
        received_ring ring(file, "s");
        const platform::delivery_id id{0xBEEF, 0x0123456789ABCDEFull};
        ring.handled(1, {&id, 1});
        ring.written(1);
        const auto back = received_ring::load(file, "s");
        check(!back.empty() && back.back() == id, "what was written is not read back last");
        check(back.size() <= received_ring::capacity, "more entries than the ring holds");
    }
    return 0;
}
