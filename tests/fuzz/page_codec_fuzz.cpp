// The page codec: any page of any page size decrypts, and encrypting the result gives the
// page back.
#include <cstring>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "db/DbCodec.h"

// Decrypts an arbitrary page with a key derived from the input, encrypts the result and expects
// the starting bytes again. The codec object is static, so each run sets its fields afresh.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    CodecDbInfo info;
    // From 512 << 0 = 512 up to 512 << 7 = 65536 bytes.
    info.pageSize = 512 << input.ConsumeIntegralInRange(0, 7);
    const uint32_t pageNumber = input.ConsumeIntegral<uint32_t>();
    const std::string phrase = input.ConsumeRandomLengthString(40);

    static CDbPageCodec codec;
    codec.isEncrypted = true;
    codec.btree = &info;
    CDbPageCodec::DeriveKey(phrase.data(), static_cast<int>(phrase.size()), codec.readKey);
    codec.CopyKey(true);
    codec.hasReadKey = codec.hasWriteKey = true;

    std::vector<uint8_t> page = input.ConsumeBytes<uint8_t>(static_cast<size_t>(info.pageSize));
    // ConsumeBytes returns fewer bytes when the input is short; zeros fill the page.
    page.resize(static_cast<size_t>(info.pageSize), 0);
    const std::vector<uint8_t> original = page;
    // Decryption must work in place, as the next call encrypts page.
    FUZZ_CHECK(DbCodecPage(&codec, page.data(), pageNumber, 3) == page.data());
    const auto* encrypted = static_cast<const uint8_t*>(DbCodecPage(&codec, page.data(), pageNumber, 6));
    FUZZ_CHECK(std::memcmp(encrypted, original.data(), original.size()) == 0);
    // info dies with this call while the static codec lives on, so the pointer must not stay.
    codec.btree = nullptr;
    return 0;
}
