// Command lines: split, parse, render; once rendered, a line keeps its meaning through
// further rounds.
#include "FuzzSupport.h"
#include "platform/Shell.h"
#include "qxvannic/CmdOptParser.h"
#include "tavrin/CodeConversion.h"

namespace {

const CCmdOptParser::OPT_DES kTable[] = {
    {L'x', L"extra", 0, 8},
    {L'f', L"file", 1, 3},
    {L'v', L"verbose", 0, 0},
    {L'p', L"path", 0, 2},
    {0, nullptr, 0, 0},
};

// The rendering of the parse of the line's arguments; "" when nothing renders.
std::wstring Round(const std::wstring& line) {
    const std::vector<std::wstring> args = platform::SplitCommandLine(line);
    std::vector<const wchar_t*> argv;
    for (const std::wstring& arg : args) argv.push_back(arg.c_str());
    CCmdOptParser parser(static_cast<int>(argv.size()), argv.data(), kTable, L'x', false);
    std::wstring rendered;
    parser.GetAllCmdLineStr(rendered);
    return rendered;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    const std::wstring line = CodeConversion::utf82w(std::string(reinterpret_cast<const char*>(data), size));
    if (line.find(L'\0') != std::wstring::npos) return 0;
    const std::wstring second = Round(Round(line));
    const std::wstring third = Round(second);
    FUZZ_CHECK(platform::SplitCommandLine(third) == platform::SplitCommandLine(second));
    return 0;
}
