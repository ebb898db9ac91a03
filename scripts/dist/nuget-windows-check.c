/*
 * The NuGet package's Windows natives, as a .NET Framework application on Windows loads them
 * from its folder: the binding's half (nimbrel_dotnet.dll), which brings libnimbrel.dll with it.
 * Prints where each was loaded from and the library's version, and checks that the half's wait
 * for the next item lasts its time-out. Run under Wine by test-nuget.sh.
 */
#include <stdint.h>
#include <stdio.h>
#include <windows.h>

typedef void* (*next_fn)(int64_t, void**, int*, const char**, size_t*);
typedef const char* (*version_fn)(void);

static int loaded_from(const char* name) {
    HMODULE module = GetModuleHandleA(name);
    char path[MAX_PATH];
    if (!module || !GetModuleFileNameA(module, path, sizeof path)) {
        printf("nuget: %s is not loaded\n", name);
        return 0;
    }
    printf("nuget: %s loaded from %s\n", name, path);
    return 1;
}

int main(void) {
    HMODULE half = LoadLibraryA("nimbrel_dotnet.dll");
    if (!half) {
        printf("nuget: nimbrel_dotnet.dll does not load (error %lu)\n", GetLastError());
        return 1;
    }
    if (!loaded_from("nimbrel_dotnet.dll") || !loaded_from("libnimbrel.dll")) {
        return 1;
    }
    version_fn version =
        (version_fn)(void*)GetProcAddress(GetModuleHandleA("libnimbrel.dll"), "nimbrel_version");
    next_fn next = (next_fn)(void*)GetProcAddress(half, "nimbrel_dotnet_next");
    if (!version || !next) {
        printf("nuget: nimbrel_version or nimbrel_dotnet_next is not exported\n");
        return 1;
    }
    printf("nuget: nimbrel_version() = %s\n", version());
    void* step;
    int level;
    const char* line;
    size_t length;
    ULONGLONG started = GetTickCount64();
    void* item = next(300, &step, &level, &line, &length);
    ULONGLONG waited = GetTickCount64() - started;
    printf("nuget: an empty queue's wait of 300 ms took %llu ms\n", waited);
    return item == NULL && waited >= 250 ? 0 : 1;
}
