/* A host written in C (no C++ run time of its own) that loads and unloads libqxvannic.so
 * (argv[1]) many times. Each load must start afresh (the first client id is 1); each unload
 * must take the library out of memory and keep no descriptor, also after the log file was
 * written. Prints one line per finding and exits 0 when all hold. */
#include <dirent.h>
#include <dlfcn.h>
#include <stdbool.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

enum { kRounds = 20 };

static int DescriptorCount(void) {
    int count = 0;
    DIR* fds = opendir("/proc/self/fd");
    if (!fds) return -1;
    for (struct dirent* entry; (entry = readdir(fds)) != NULL;)
        if (entry->d_name[0] != '.') ++count;
    closedir(fds);
    return count;
}

static bool Mapped(const char* library) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    bool found = false;
    while (maps && fgets(line, sizeof line, maps))
        if (strstr(line, library)) found = true;
    if (maps) fclose(maps);
    return found;
}

static bool g_ok = true;

static void Check(bool holds, const char* what, int round) {
    printf("%s %s (load %d)\n", holds ? "ok" : "FAILED", what, round);
    g_ok = g_ok && holds;
}

typedef unsigned (*GenClientIdFunction)(void);
/* CommonUtils::RunProcess(app, command line, information, folder, hide, wait, close process) */
typedef int (*RunProcessFunction)(const wchar_t*, const wchar_t*, void*, const wchar_t*, bool, unsigned, bool);

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const char* path = argv[1];
    const int descriptorsBefore = DescriptorCount();
    for (int round = 1; round <= kRounds; ++round) {
        void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            printf("FAILED dlopen: %s\n", dlerror());
            return 1;
        }
        GenClientIdFunction genClientId = (GenClientIdFunction)dlsym(library, "_ZN11CommonUtils11GenClientIdEv");
        RunProcessFunction runProcess = (RunProcessFunction)dlsym(
            library, "_ZN11CommonUtils10RunProcessEPKwS1_PN8platform18ProcessInformationES1_bjb");
        if (!genClientId || !runProcess) {
            printf("FAILED dlsym: %s\n", dlerror());
            return 1;
        }
        Check(genClientId() == 1, "load steps ran: the first client id is 1", round);
        /* Writes a log line, which opens the log file. */
        Check(runProcess(L"C:\\bin\\true", L"true", NULL, NULL, false, 10000, true) == 0, "child ran", round);
        Check(dlclose(library) == 0, "dlclose", round);
        Check(dlopen(path, RTLD_NOW | RTLD_NOLOAD) == NULL && !Mapped(path), "unloaded: no longer mapped", round);
        Check(DescriptorCount() == descriptorsBefore, "no descriptor of the library left", round);
    }
    return g_ok ? 0 : 1;
}
