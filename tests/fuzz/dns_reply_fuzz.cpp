// DNS replies as the look-up reads them: the reply check and the name decoder.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "qxvannic/nettools/DNSUdpQuery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    const uint16_t id = input.ConsumeIntegral<uint16_t>();
    const std::string name = input.ConsumeRandomLengthString(64);
    const std::vector<uint8_t> reply = input.ConsumeRemainingBytes<uint8_t>();

    std::vector<uint32_t> addresses;
    // The result is ignored: a random reply may pass or fail, and only crashes count.
    CDNSUdpQuery::CheckReply(reply.data(), reply.size(), id, name, addresses);

    // Steps of 7 start the decoder at many offsets, also in the middle of a label.
    for (size_t pos = 0; pos < reply.size(); pos += 7) {
        char decoded[CDNSUdpQuery::kNameSize];
        size_t consumed = 0;
        if (CDNSUdpQuery::DecodeLabels(reply.data() + pos, reply.data() + reply.size(), consumed, decoded,
                                       sizeof decoded, reply.data())) {
            // Consumed bytes count from pos: at pos 7 of a 20-byte reply, 13 at most.
            FUZZ_CHECK(consumed <= reply.size() - pos);
        }
    }
    return 0;
}
