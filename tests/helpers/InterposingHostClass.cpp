// The interposing host's own class of the same name as a library class (its own logger, as a
// host may well have), kept apart from the library's headers. Its vtable must serve the host's
// objects alone: a library object destroyed through it would say so at exit.
#include <cstdio>

class FileLogger {
public:
    virtual ~FileLogger() {
        if (this != s_own) std::printf("FAILED the host's FileLogger destructor ran on a library object\n");
    }
    virtual void Write(const char* text) { std::printf("%s\n", text); }
    static FileLogger* s_own;
};

FileLogger* FileLogger::s_own = nullptr;

void UseOwnLogger() {
    FileLogger own;
    FileLogger::s_own = &own;
    own.Write("host logger");
}
