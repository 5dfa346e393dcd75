// Command lines: splitting and parsing any line, and rendering that keeps the meaning of every
// argument that is not already quoted.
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

// Rendering trims an argument and keeps one in double quotes as it stands; anything else must
// split back to itself.
bool IsPlainArgument(const std::wstring& arg) {
    std::wstring trimmed = arg;
    CodeConversion::trim(trimmed);
    return !trimmed.empty() && trimmed == arg && !(arg.front() == L'"' && arg.back() == L'"') && arg[0] != L'-' &&
           arg[0] != L'/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::SetUp();
    const std::wstring line = CodeConversion::utf82w(std::string(reinterpret_cast<const char*>(data), size));
    if (line.find(L'\0') != std::wstring::npos) return 0;
    const std::vector<std::wstring> args = platform::SplitCommandLine(line);

    std::vector<const wchar_t*> argv;
    for (const std::wstring& arg : args) argv.push_back(arg.c_str());
    CCmdOptParser parsed(static_cast<int>(argv.size()), argv.data(), kTable, L'x', false);
    std::wstring rendered;
    parsed.GetAllCmdLineStr(rendered);
    platform::SplitCommandLine(rendered);

    auto* plain = new std::vector<std::wstring>();
    std::vector<std::wstring> expected{L"-f"};
    for (const std::wstring& arg : args) {
        if (!IsPlainArgument(arg)) continue;
        plain->push_back(arg);
        expected.push_back(arg);
    }
    CCmdOptParser built;
    FUZZ_CHECK(built.AddToCmd(L'f', plain));
    std::wstring line2;
    if (built.GetAllCmdLineStr(line2)) FUZZ_CHECK(platform::SplitCommandLine(line2) == expected);
    return 0;
}
