/* A program built for the MSVC ABI (clang --target=x86_64-pc-windows-msvc, linked by lld-link,
   MSVC's linker's stand-in here) against the zip's nimbrel.lib alone: it prints the loaded DLL's
   version. It takes nothing from a C runtime, so it needs none of MSVC's own libraries. */
#include <nimbrel/nimbrel.h>

__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long handle);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* bytes, unsigned long size,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall ExitProcess(unsigned code);

void mainCRTStartup(void) {
    const char* version = nimbrel_version();
    unsigned long length = 0;
    unsigned long written = 0;
    while (version[length] != '\0') {
        length++;
    }
    WriteFile(GetStdHandle((unsigned long)-11), version, length, &written, 0);
    ExitProcess(0);
}
