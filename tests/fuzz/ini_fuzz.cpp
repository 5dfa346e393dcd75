// INI files of any bytes: reading and writing them, and a value written to a new file that
// reads back.
#include <cstdio>

#include <fuzzer/FuzzedDataProvider.h>

#include "FuzzSupport.h"
#include "qxvannic/IniParser.h"
#include "tavrin/CodeConversion.h"

namespace {

std::wstring Text(FuzzedDataProvider& input, size_t most) {
    std::wstring text = CodeConversion::utf82w(input.ConsumeRandomLengthString(most));
    text.erase(std::remove(text.begin(), text.end(), L'\0'), text.end());
    return text;
}

std::wstring Trimmed(std::wstring text) {
    CodeConversion::trim(text);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    FuzzedDataProvider input(data, size);
    const std::wstring section = Text(input, 16);
    const std::wstring key = Text(input, 16);
    const std::wstring value = Text(input, 32);
    const std::vector<uint8_t> file = input.ConsumeRemainingBytes<uint8_t>();

    CIniParser fromText;
    fromText.ParseContent(CodeConversion::utf16le2w(std::string(file.begin(), file.end())));
    fuzz::WriteBytes(fuzz::Folder() + "/fuzz.ini", file.data(), file.size());
    CIniParser parser;
    parser.Open(L"Q:\\fuzz.ini");
    parser.SetValue(section, key, value);
    parser.DeleteSection(key);

    // A new file: what SetValue accepts, with names as the reader keeps them, reads back.
    std::remove((fuzz::Folder() + "/new.ini").c_str());
    CIniParser writer;
    writer.Open(L"Q:\\new.ini");
    if (!writer.SetValue(section, key, value) || Trimmed(section) != section || Trimmed(value).empty()) return 0;
    CIniParser reader;
    FUZZ_CHECK(reader.Open(L"Q:\\new.ini"));
    const std::wstring lowerSection = CodeConversion::_ttolower(section);
    const std::wstring lowerKey = Trimmed(CodeConversion::_ttolower(key));
    FUZZ_CHECK(reader.GetValue(lowerSection, lowerKey, L"\x1") == Trimmed(value));
    return 0;
}
