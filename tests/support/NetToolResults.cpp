/*
 * Keeps one process-wide list that Record fills and the pump functions wait on. It has no lock, so
 * Record has to run on the thread that pumps; a test calls Clear first to drop results of earlier
 * tests.
 */
#include "support/NetToolResults.h"

#include <chrono>

#include "tavrin/MainThreadTask.h"

namespace nettool_results {

std::vector<NetToolResult>& All() {
    static std::vector<NetToolResult> results;
    return results;
}

void Clear() { All().clear(); }

void Record(int code, void* user, const std::string& target, const std::string& result,
            const std::vector<std::wstring>& lines) {
    All().push_back({code, user, target, result, lines, IsMainThread()});
}

bool PumpUntil(size_t count, int ms) {
    // A steady clock keeps the wait unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (All().size() < count && std::chrono::steady_clock::now() < deadline) PumpMainLoop(20);
    return All().size() >= count;
}

void PumpFor(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) PumpMainLoop(20);
}

bool HasNumberBetween(const std::wstring& line, const std::wstring& before, const std::wstring& after) {
    // Demands at least one character in between and keeps the subtractions below from wrapping:
    // "t=5ms" with "t=" and "ms" has 5 > 4.
    if (line.size() <= before.size() + after.size()) return false;
    if (line.compare(0, before.size(), before) != 0) return false;
    if (line.compare(line.size() - after.size(), after.size(), after) != 0) return false;
    for (size_t i = before.size(); i < line.size() - after.size(); ++i) {
        if (line[i] < L'0' || line[i] > L'9') return false;
    }
    return true;
}

}  // namespace nettool_results
