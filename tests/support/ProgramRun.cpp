#include "ProgramRun.h"

#include <cstdio>

ProgramRun RunProgram(const std::string& commandLine) {
    const std::string command = commandLine + " 2>&1";
    ProgramRun run;
    FILE* program = popen(command.c_str(), "r");
    if (!program) return run;
    char buffer[256];
    while (fgets(buffer, sizeof buffer, program)) run.output += buffer;
    run.status = pclose(program);
    return run;
}
