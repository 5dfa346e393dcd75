// INI files of any bytes: reading, and a write into such a file that reads back.
#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "qxvannic/IniParser.h"
#include "tavrin/CodeConversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    const std::wstring section = CodeConversion::utf82w(input.ConsumeRandomLengthString(16));
    const std::wstring key = CodeConversion::utf82w(input.ConsumeRandomLengthString(16));
    const std::wstring value = CodeConversion::utf82w(input.ConsumeRandomLengthString(32));
    const std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();

    CIniParser fromText;
    fromText.ParseContent(CodeConversion::utf16le2w(std::string(file.begin(), file.end())));

    fuzz::WriteBytes(fuzz::Folder() + "/fuzz.ini", file.data(), file.size());
    CIniParser parser;
    parser.Open(L"Q:\\fuzz.ini");
    std::vector<std::wstring> sections;
    parser.GetAllSection(sections);
    if (!parser.SetValue(section, key, value)) return 0;

    std::wstring expected = value;
    CodeConversion::trim(expected);
    CIniParser reread;
    FUZZ_CHECK(reread.Open(L"Q:\\fuzz.ini"));
    FUZZ_CHECK(reread.GetValue(CodeConversion::_ttolower(section), CodeConversion::_ttolower(key), L"\x1") ==
               parser.GetValue(CodeConversion::_ttolower(section), CodeConversion::_ttolower(key), L"\x2"));
    return 0;
}
