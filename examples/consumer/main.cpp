// A minimal host built against an installed copy: a worker posts a result to the main loop.
#include <cstdio>
#include <thread>

#include "platform/MessageLoop.h"
#include "tavrin/MainThreadTask.h"

void Deliver(int* out, int value) { *out = value; QuitMainLoop(); }

int main() {
    int answer = 0;
    std::thread worker([&answer] { PostMainThreadTask<MainThreadTask2<int*, int*, int, int>>(&Deliver, &answer, 42); });
    RunMainLoop();
    worker.join();
    std::printf("answer %d on the main thread: %s\n", answer, IsMainThread() ? "yes" : "no");
    return answer == 42 ? 0 : 1;
}
