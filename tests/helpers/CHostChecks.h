/* What the hosts in C (CUnloadProbe.c, CFeatureHost.c) look at in their own process, and how
 * they report: one line per finding, "ok ..." or "FAILED ...", and g_ok for the exit code. */
#pragma once

#include <dirent.h>
#include <errno.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* A sanitizer's allocator keeps blocks of its own per load; its leak check counts there. */
size_t __sanitizer_get_current_allocated_bytes(void) __attribute__((weak));

/* Entries of a /proc/self folder: threads or descriptors. */
static int EntryCount(const char* folder) {
    int count = 0;
    DIR* entries = opendir(folder);
    if (!entries) return -1;
    for (struct dirent* entry; (entry = readdir(entries)) != NULL;)
        if (entry->d_name[0] != '.') ++count;
    closedir(entries);
    return count;
}

/* Lines of /proc/self/maps; *mapped tells whether any names the file. */
static int Mappings(const char* file, bool* mapped) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int count = 0;
    *mapped = false;
    while (maps && fgets(line, sizeof line, maps)) {
        ++count;
        if (strstr(line, file)) *mapped = true;
    }
    if (maps) fclose(maps);
    return count;
}

static bool Mapped(const char* file) {
    bool mapped = false;
    Mappings(file, &mapped);
    return mapped;
}

static bool g_ok = true;

static void Check(bool holds, const char* what, int load) {
    printf("%s %s (load %d)\n", holds ? "ok" : "FAILED", what, load);
    g_ok = g_ok && holds;
}

/* The C library's heap count is exact only without its per-thread cache of freed blocks: the
 * host starts itself again with the cache off. Returns only when it runs so. */
static void RunWithoutMallocCache(char** argv) {
    static const char kNoCache[] = "glibc.malloc.tcache_count=0";
    if (getenv("GLIBC_TUNABLES") && strstr(getenv("GLIBC_TUNABLES"), kNoCache)) return;
    setenv("GLIBC_TUNABLES", kNoCache, 1);
    execv("/proc/self/exe", argv);
    printf("FAILED exec: %s\n", strerror(errno));
    exit(1);
}
