#pragma once

#include <string>
#include <vector>

// Collects the results of diagnostic tasks as they arrive on the main loop.
struct NetToolResult {
    int code;
    void* user;
    std::string target;
    std::string result;
    std::vector<std::wstring> lines;
    bool onMainThread;
};

namespace nettool_results {
// Every result so far, in order of arrival; Clear empties the list.
std::vector<NetToolResult>& All();
void Clear();
// The NetToolCallback that records.
void Record(int code, void* user, const std::string& target, const std::string& result,
            const std::vector<std::wstring>& lines);
// Pumps the main loop until count results arrived or ms passed; true when they did.
bool PumpUntil(size_t count, int ms);
// Pumps for ms more, so that an unwanted result would show.
void PumpFor(int ms);

// True when line is before, one or more decimal digits, then after.
bool HasNumberBetween(const std::wstring& line, const std::wstring& before, const std::wstring& after);

}  // namespace nettool_results
