// libquil's store file: what it reads it writes back the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quil_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    quil::store s;
    if (!quil::store_parse(text, &s))
        return 0;
    quil::store again;
    if (!quil::store_parse(quil::store_text(s), &again))
        __builtin_trap();
    if (again.device != s.device || again.bundle != s.bundle || again.not_after != s.not_after)
        __builtin_trap();
    return 0;
}
