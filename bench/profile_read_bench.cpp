// Profile reads of large INI files: one key looked up, all key names listed, all section names
// listed, at 5k, 10k and 20k keys (or sections).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "platform/DriveMap.h"
#include "platform/ProfileString.h"
#include "tavrin/CodeConversion.h"

namespace {

// A UTF-16LE INI file of count keys in one section, or of count sections of one key each.
class LargeIni {
public:
    LargeIni(int count, bool sections) {
        char folder[] = "/tmp/qxbench-XXXXXX";
        m_folder = mkdtemp(folder);
        platform::MapDrive(L'B', m_folder);
        std::wstring text = sections ? L"" : L"[s]\r\n";
        for (int i = 0; i < count; ++i) {
            if (sections) text += L"[s" + std::to_wstring(i) + L"]\r\n";
            text += L"key" + std::to_wstring(i) + L"=value" + std::to_wstring(i) + L"\r\n";
        }
        std::ofstream(m_folder + "/big.ini", std::ios::binary) << "\xFF\xFE" << CodeConversion::w2utf16le(text);
    }
    ~LargeIni() {
        unlink((m_folder + "/big.ini").c_str());
        rmdir(m_folder.c_str());
        platform::MapDrive(L'B', "");
    }
    std::wstring path() const { return L"B:\\big.ini"; }

private:
    std::string m_folder;
};

void LookUpOneKey(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const LargeIni ini(count, false);
    const std::wstring key = L"key" + std::to_wstring(count - 1);
    wchar_t value[64];
    for (auto _ : state) benchmark::DoNotOptimize(platform::ReadProfileString(L"s", key.c_str(), L"", value, 64, ini.path()));
}

void ListKeyNames(benchmark::State& state) {
    const LargeIni ini(static_cast<int>(state.range(0)), false);
    std::vector<wchar_t> list(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::ReadProfileString(L"s", nullptr, L"", list.data(), list.size(), ini.path()));
}

void ListSectionNames(benchmark::State& state) {
    const LargeIni ini(static_cast<int>(state.range(0)), true);
    std::vector<wchar_t> list(1 << 20);
    for (auto _ : state)
        benchmark::DoNotOptimize(platform::ReadProfileSectionNames(list.data(), list.size(), ini.path()));
}

}  // namespace

BENCHMARK(LookUpOneKey)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListKeyNames)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(ListSectionNames)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
