// Profile-string files of any bytes: section and key lists, values, and a write.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "platform/ProfileString.h"
#include "tavrin/CodeConversion.h"

namespace {

// The NUL-separated list in buffer.
std::vector<std::wstring> Names(const std::vector<wchar_t>& buffer, uint32_t count) {
    std::vector<std::wstring> names;
    for (uint32_t at = 0; at < count;) {
        // Reads up to the next NUL, so the buffer needs one after the last name; the caller's is
        // zero-filled.
        const std::wstring name(&buffer[at]);
        names.push_back(name);
        // Steps over the name and its NUL: for "ab" and "c", at goes 0, 3, 5.
        at += static_cast<uint32_t>(name.size()) + 1;
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    const uint32_t capacity = input.ConsumeIntegralInRange<uint32_t>(0, 300);
    const std::wstring key = CodeConversion::utf82w(input.ConsumeRandomLengthString(16));
    const std::wstring value = CodeConversion::utf82w(input.ConsumeRandomLengthString(32));
    const std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();
    fuzz::WriteBytes(fuzz::Folder() + "/fuzz.ini", file.data(), file.size());
    const std::wstring path = L"Q:\\fuzz.ini";

    // The spare element keeps data() a valid pointer when capacity is 0.
    std::vector<wchar_t> buffer(capacity + 1, L'\0');
    const uint32_t count = platform::ReadProfileSectionNames(buffer.data(), capacity, path);
    // The count must leave room for the terminator; with capacity 0 no count could be smaller, so
    // that case is exempt.
    FUZZ_CHECK(capacity == 0 || count < capacity);
    std::vector<wchar_t> large(1 << 16, L'\0');
    const uint32_t all = platform::ReadProfileSectionNames(large.data(), static_cast<uint32_t>(large.size()), path);
    for (const std::wstring& section : Names(large, all)) {
        std::vector<wchar_t> keys(1 << 16, L'\0');
        // A null key name asks for the section's key list instead of one value.
        platform::ReadProfileString(section.c_str(), nullptr, L"", keys.data(), static_cast<uint32_t>(keys.size()), path);
        platform::ReadProfileString(section.c_str(), key.c_str(), L"-", buffer.data(), capacity, path);
        // The write may be refused, and the value is read again only after it succeeds. Reusing
        // large is fine here, since Names returned copies.
        if (platform::WriteProfileString(section.c_str(), key.c_str(), value.c_str(), path)) {
            platform::ReadProfileString(section.c_str(), key.c_str(), L"-", large.data(),
                                        static_cast<uint32_t>(large.size()), path);
        }
        // Ends the loop after the first section, so the body runs at most once per input.
        break;
    }
    return 0;
}
