// The emulated registry over a value file of any bytes.
#include <filesystem>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "platform/Registry.h"
#include "tavrin/CodeConversion.h"

// Opens a registry key, overwrites its value file with fuzzer bytes, then queries, sets, reads
// back and deletes one value through the key that is already open. The query may fail on such a
// file, but setting a value must still work and return the same bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    const std::wstring name = CodeConversion::utf82w(input.ConsumeRandomLengthString(16));
    const std::string stored = input.ConsumeRandomLengthString(64);
    const std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();

    platform::RegistryKey key;
    FUZZ_CHECK(key.Open(platform::RegistryRoot::kCurrentUser, L"Software\\Microsoft\\Windows\\CurrentVersion\\Run",
                        platform::kKeyAllAccess) == 0);
    // Give the key its value file, then put the input in its place.
    FUZZ_CHECK(key.SetValue(L"seed", platform::kRegSz, "x", 2) == 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fuzz::Folder() + "/settings/registry")) {
        if (entry.path().filename() == ".values") fuzz::WriteBytes(entry.path().string(), file.data(), file.size());
    }

    uint32_t type = 0;
    uint32_t needed = 0;
    // A null buffer asks only for the size; the second call must then succeed and report that same
    // size.
    if (key.QueryValue(name, &type, nullptr, &needed) == 0) {
        std::vector<uint8_t> value(needed);
        uint32_t got = needed;
        FUZZ_CHECK(key.QueryValue(name, &type, value.data(), &got) == 0 && got == needed);
    }
    FUZZ_CHECK(key.SetValue(name, platform::kRegBinary, stored.data(), static_cast<uint32_t>(stored.size())) == 0);
    // One byte more than stored, so got has to be corrected: 5 stored bytes go in with got = 6 and
    // must come out with got = 5. It also keeps the buffer non-empty for an empty value.
    std::vector<uint8_t> back(stored.size() + 1);
    uint32_t got = static_cast<uint32_t>(back.size());
    FUZZ_CHECK(key.QueryValue(name, &type, back.data(), &got) == 0);
    FUZZ_CHECK(type == platform::kRegBinary && std::string(back.begin(), back.begin() + got) == stored);
    key.DeleteValue(name);
    return 0;
}
