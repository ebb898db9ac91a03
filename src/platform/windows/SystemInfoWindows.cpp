// The system's release and machine on Windows (platform/SystemInfo.hpp): RtlGetVersion and
// the processor, named as uname() names it.
#include "platform/SystemInfo.hpp"

#include <windows.h>

namespace nimbrel {
namespace {

// RtlGetVersion tells the real version; GetVersionEx lies to programs without a manifest.
std::string windowsVersion() {
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) {
        return {};
    }
    auto getVersion = reinterpret_cast<RtlGetVersionFn>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (getVersion == nullptr || getVersion(&info) != 0) {
        return {};
    }
    return std::to_string(info.dwMajorVersion) + "." + std::to_string(info.dwMinorVersion) + "." +
           std::to_string(info.dwBuildNumber);
}

// The names uname() gives for the same processors.
std::string processor() {
    SYSTEM_INFO info{};
    ::GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_AMD64:
            return "x86_64";
        case PROCESSOR_ARCHITECTURE_ARM64:
            return "aarch64";
        case PROCESSOR_ARCHITECTURE_INTEL:
            return "i686";
        case PROCESSOR_ARCHITECTURE_ARM:
            return "armv7l";
        default:
            return {};
    }
}

}  // namespace

SystemInfo SystemInfo::current() {
    return SystemInfo{windowsVersion(), processor()};
}

}  // namespace nimbrel
