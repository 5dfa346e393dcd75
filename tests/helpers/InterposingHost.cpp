// A host linked against the shared library that defines global functions of the same names as
// library functions (its own write callback for its own transfers, as a host may well have), and
// a class of the same name as a library class (InterposingHostClass.cpp). It GETs argv[1]
// through CHttpCommand, which logs, and prints the answer.
#include <cstddef>
#include <cstdio>
#include <string>

#include "qxvannic/http/HttpCommand.h"
#include "tavrin/CodeConversion.h"
#include "tavrin/MainThreadTask.h"

// The host's own callbacks, which throw away what they are given.
size_t CurlWriteCallback(char*, size_t size, size_t count, void*) { return size * count; }
size_t CurlHeaderCallback(char*, size_t size, size_t count, void*) { return size * count; }

void UseOwnLogger();

namespace {

// The answer as one line: "error KIND CODE body:BODY".
void OnAnswer(void* user, const std::string& body, int type, int code) {
    *static_cast<std::string*>(user) = "error " + std::to_string(type) + " " + std::to_string(code) + " body:" + body;
    QuitMainLoop();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    UseOwnLogger();
    std::string answer;
    CHttpCommand::InitGlobalCommand();
    {
        CHttpCommand command;
        if (!command.HttpGet(CodeConversion::utf82w(argv[1]), &OnAnswer, &answer, false)) return 1;
        RunMainLoop();
    }
    while (PumpMainLoop(50) > 0) {
    }
    CHttpCommand::UnInitGlobalCommand();
    std::printf("%s\n", answer.c_str());
    return 0;
}
