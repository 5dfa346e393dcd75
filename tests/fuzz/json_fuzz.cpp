// JSON reading, and written text that reads back as the same value.
#include "FuzzSupport.h"
#include "qxvannic/ProtoValueJsonConvertor.h"

// Parses the input as JSON and, if that works, writes the value as narrow and as wide text; each
// must parse back to an equal value. Input that does not parse simply ends the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    const std::string text(reinterpret_cast<const char*>(data), size);
    ProtoValue value;
    if (!ProtoValueJsonConvertor::JsonStr2ProtoValue(text, value)) return 0;

    for (int width : {8, 32}) {
        ProtoValue again;
        if (width == 8) {
            std::string written;
            // A value the writer refuses is no failure; only text it did write has to read back.
            if (!ProtoValueJsonConvertor::ProtoValue2JsonStr(value, written)) continue;
            FUZZ_CHECK(ProtoValueJsonConvertor::JsonStr2ProtoValue(written, again));
        } else {
            std::wstring written;
            if (!ProtoValueJsonConvertor::ProtoValue2JsonStr(value, written)) continue;
            FUZZ_CHECK(ProtoValueJsonConvertor::JsonStr2ProtoValue(written, again));
        }
        FUZZ_CHECK(again == value);
    }
    return 0;
}
