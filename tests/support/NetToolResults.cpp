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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (All().size() < count && std::chrono::steady_clock::now() < deadline) PumpMainLoop(20);
    return All().size() >= count;
}

void PumpFor(int ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) PumpMainLoop(20);
}

}  // namespace nettool_results
