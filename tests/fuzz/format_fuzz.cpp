// The formatter with any format and arguments of every kind.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "tavrin/CodeConversion.h"

namespace {

// Draws nine arguments of fuzzer-chosen kinds and passes them, with the leftover bytes as the
// format, to the wide and then the narrow formatter. Neither result is compared, so a run fails
// only by a crash or a sanitizer report. The arguments must be drawn before the format, since the
// format takes whatever input is left.
CQXOBJ Argument(FuzzedDataProvider& input) {
    switch (input.ConsumeIntegralInRange(0, 8)) {
    case 0: return CQXOBJ(input.ConsumeIntegral<int>());
    case 1: return CQXOBJ(input.ConsumeIntegral<long long>());
    case 2: return CQXOBJ(input.ConsumeIntegral<unsigned>());
    case 3: return CQXOBJ(input.ConsumeIntegral<unsigned long long>());
    case 4: return CQXOBJ(input.ConsumeBool());
    // An arbitrary number as a pointer: code that read through it would crash.
    case 5: return CQXOBJ(reinterpret_cast<const void*>(input.ConsumeIntegral<uintptr_t>()));
    case 6: return CQXOBJ(CodeConversion::utf82w(input.ConsumeRandomLengthString(32)));
    case 7: return CQXOBJ(input.ConsumeRandomLengthString(32));
    default: return CQXOBJ();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    CQXOBJ args[9];
    // Once the input runs out, each draw gives the lowest value of its range, so the remaining
    // arguments are case 0 with the smallest int.
    for (CQXOBJ& arg : args) arg = Argument(input);
    const std::string format = input.ConsumeRemainingBytesAsString();
    const std::wstring wideFormat = CodeConversion::utf82w(format);

    CodeConversion::QxStrFormat(wideFormat.c_str(), args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                                args[7], args[8]);
    CodeConversion::QxStrFormatA(format.c_str(), args[0], args[1], args[2], args[3], args[4], args[5], args[6],
                                 args[7], args[8]);
    return 0;
}
