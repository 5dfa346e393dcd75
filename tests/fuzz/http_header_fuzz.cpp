// Header lines as the transfer object reads them.
#include "FuzzSupport.h"
#include "qxvannic/http/CurlHttp.h"
#include "tavrin/ProtoValue.h"

// Cuts the input into lines and hands each to SplitHeaderLine, storing the accepted ones by name
// in one ProtoValue, where a repeated name overwrites the earlier value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    const std::string block(reinterpret_cast<const char*>(data), size);
    ProtoValue headers;
    for (size_t start = 0; start < block.size();) {
        const size_t end = block.find('\n', start);
        // The line keeps its '\n'; without one, next is the block's end and the loop stops.
        const size_t next = end == std::string::npos ? block.size() : end + 1;
        std::wstring name, value;
        if (SplitHeaderLine(block.substr(start, next - start), name, value)) {
            // A line starting with ':' must be refused or give a non-empty name.
            FUZZ_CHECK(!name.empty() || block[start] != ':');
            headers[name] = ProtoValue(value);
        }
        start = next;
    }
    return 0;
}
