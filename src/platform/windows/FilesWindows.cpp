// platform/Files.hpp on Windows: UTF-16 paths, folders and files whose only access entry is
// the current user's, %LOCALAPPDATA% and the program's name from its module.
#include "platform/Files.hpp"

#include <cstdint>
#include <cwchar>
#include <memory>
#include <utility>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <shlobj.h>

#include "platform/windows/WindowsText.hpp"

namespace nimbrel::files {
namespace {

using windows_text::narrow;
using windows_text::widen;

// Replaces the object's permissions by one entry: the current user may do everything; nothing
// is inherited from the folder above (on a folder, what is created inside inherits this).
bool restrictToUser(const std::wstring& path, bool folder) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    // The first call has no buffer and is expected to fail: it only reports the size needed. If it
    // reports none, `size` stays 0 and the check below gives up.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    const bool haveUser =
        size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    ::CloseHandle(token);
    if (!haveUser) {
        return false;
    }
    // The user's SID lies inside `buffer`, and the entry below only points to it, so `buffer` must
    // live until the access list is built.
    auto* user = reinterpret_cast<TOKEN_USER*>(buffer.data());
    EXPLICIT_ACCESSW entry{};
    entry.grfAccessPermissions = GENERIC_ALL;
    entry.grfAccessMode = SET_ACCESS;
    // On a folder the entry passes on to the files and folders created in it later; a file has
    // nothing to pass it to.
    entry.grfInheritance = folder ? SUB_CONTAINERS_AND_OBJECTS_INHERIT : NO_INHERITANCE;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
    entry.Trustee.ptstrName = static_cast<LPWSTR>(user->User.Sid);
    PACL acl = nullptr;
    // With no old list to merge, the new one holds this entry alone. The system allocates it, so
    // it is released with LocalFree once applied.
    if (::SetEntriesInAclW(1, &entry, nullptr, &acl) != ERROR_SUCCESS) {
        return false;
    }
    // SetNamedSecurityInfoW takes the name through a pointer to non-const, hence the copy.
    std::wstring mutablePath = path;
    // The PROTECTED flag cuts off inheritance. Without it the entries of the folder above would
    // apply again beside the user's own.
    const DWORD rc =
        ::SetNamedSecurityInfoW(mutablePath.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, acl, nullptr);
    ::LocalFree(acl);
    return rc == ERROR_SUCCESS;
}

bool isSeparator(char c) {
    return c == '\\' || c == '/';
}

}  // namespace

// Works from the outermost folder inwards, because CreateDirectoryW makes one level at a time.
// Only folders created by this call have their permissions replaced; those already there keep what
// they have.
bool makePrivateParentFolders(const std::string& path) {
    std::size_t last = path.find_last_of("\\/");
    if (last == std::string::npos || last == 0) {
        return true;
    }
    const std::string folder = path.substr(0, last);
    // Past a drive ("C:") or a share ("\\server\share"): those are never created.
    std::size_t start = 0;
    if (folder.size() >= 2 && folder[1] == ':') {
        // For "C:\data\app" the loop starts at index 3 and makes "C:\data", then "C:\data\app".
        // For a file directly on the drive the folder is "C:" and the loop does not run.
        start = 2;
    } else if (folder.size() >= 2 && isSeparator(folder[0]) && isSeparator(folder[1])) {
        // The inner search finds the separator after the server, the outer one the separator after
        // the share. In "\\server\share\dir" that is index 14, so the first folder made is
        // "\\server\share\dir".
        start = folder.find_first_of("\\/", folder.find_first_of("\\/", 2) + 1);
        if (start == std::string::npos) {
            return true;
        }
    }
    // Stopping only at a separator or at the end gives whole prefixes; the end counts because the
    // innermost folder has no separator after it.
    for (std::size_t pos = start + 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && !isSeparator(folder[pos])) {
            continue;
        }
        const std::wstring prefix = widen(folder.substr(0, pos));
        // The error code is read straight after the failed call, before another system call can
        // change it. A folder that already exists is no failure.
        if (::CreateDirectoryW(prefix.c_str(), nullptr)) {
            restrictToUser(prefix, true);
        } else if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return true;
}

// OPEN_ALWAYS creates the file or opens it with its content kept. Sharing read, write and delete
// lets this succeed beside other handles that allow the same.
bool preparePrivateFile(const std::string& path) {
    const std::wstring wide = widen(path);
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    ::CloseHandle(file);
    restrictToUser(wide, false);
    return true;
}

void tightenSideFiles(const std::string& path) {
    for (const char* suffix : {"-wal", "-shm"}) {
        const std::wstring side = widen(path + suffix);
        // Side files may be absent; those are skipped and not created.
        if (::GetFileAttributesW(side.c_str()) != INVALID_FILE_ATTRIBUTES) {
            restrictToUser(side, false);
        }
    }
}

// True for a folder as well as a file, since both have attributes.
bool exists(const std::string& path) {
    return ::GetFileAttributesW(widen(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// COPY_ALLOWED lets a file move to another volume by copy and delete. Nothing asks for
// replacement, so an existing target makes the move fail and the result false.
bool renameIfExists(const std::string& from, const std::string& to) {
    if (::MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_COPY_ALLOWED)) {
        return true;
    }
    // A missing source, or a missing folder on the way to it, means there is nothing to move and
    // counts as success.
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

void removeFile(const std::string& path) {
    ::DeleteFileW(widen(path).c_str());
}

// Writes only the missing tail: a file of 1000 bytes asked to hold 4096 gets 3096 zeros. A file
// already large enough is not written to.
bool reserveFile(const std::string& path, std::size_t size) {
    const std::wstring wide = widen(path);
    HANDLE file = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER current{};
    bool ok = ::GetFileSizeEx(file, &current) != 0;
    if (ok && static_cast<std::size_t>(current.QuadPart) < size) {
        const std::vector<char> zeros(size - static_cast<std::size_t>(current.QuadPart), 0);
        // A zero distance measured from FILE_END is the end of the file, where the zeros go.
        LARGE_INTEGER end{};
        DWORD written = 0;
        ok = ::SetFilePointerEx(file, end, nullptr, FILE_END) &&
             ::WriteFile(file, zeros.data(), static_cast<DWORD>(zeros.size()), &written, nullptr) &&
             written == zeros.size() && ::FlushFileBuffers(file);
    }
    ::CloseHandle(file);
    restrictToUser(wide, false);
    return ok;
}

// Changes bytes only within the file's present size: OPEN_EXISTING creates nothing, and a range
// that ends past the end is refused before writing. Success also needs the full count written and
// flushed.
bool overwriteInPlace(const std::string& path, std::string_view bytes, std::size_t offset) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER size{};
    DWORD written = 0;
    OVERLAPPED at{};  // the position to write at, on a handle opened for plain I/O
    // The 64-bit position is split into two halves: offset 0x100000005 gives Offset 5 and
    // OffsetHigh 1.
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xffffffffu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
    const bool ok =
        ::GetFileSizeEx(file, &size) &&
        static_cast<std::size_t>(size.QuadPart) >= offset + bytes.size() &&
        ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at) &&
        written == bytes.size() && ::FlushFileBuffers(file);
    ::CloseHandle(file);
    return ok;
}

std::string readStart(const std::string& path, std::size_t size) {
    HANDLE file = ::CreateFileW(widen(path).c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string bytes(size, '\0');
    DWORD read = 0;
    // A failed read is treated as zero bytes, so the caller gets an empty string, as when the file
    // cannot be opened. A short file gives just what it holds.
    if (!::ReadFile(file, bytes.data(), static_cast<DWORD>(size), &read, nullptr)) {
        read = 0;
    }
    ::CloseHandle(file);
    bytes.resize(read);
    return bytes;
}

std::tm utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Microsoft's gmtime_s takes the result first and the time second, the reverse of gmtime_r. It
    // fills the caller's record, not one shared between calls.
    gmtime_s(&utc, &now);
    return utc;
}

std::string programName() {
    std::vector<wchar_t> buffer(MAX_PATH);
    DWORD n = 0;
    while (true) {
        n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        // A result that fills the buffer means the path was cut off, so the buffer doubles from
        // 260 and the call is repeated. The last size tried is 33280, the first one not below
        // 32768.
        if (n < buffer.size() || buffer.size() >= 32768) {
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    std::string name = narrow(std::wstring(buffer.data(), n));
    if (auto slash = name.find_last_of("\\/"); slash != std::string::npos) {
        name.erase(0, slash + 1);
    }
    // Drops ".exe" in any letter case: "Tool.EXE" gives "Tool". Only the copied ending is lowered,
    // so the name keeps its own case, and a name that is just ".exe" is left whole.
    if (name.size() > 4) {
        std::string ext = name.substr(name.size() - 4);
        for (char& c : ext) {
            if (c >= 'A' && c <= 'Z') {
                c = static_cast<char>(c - 'A' + 'a');
            }
        }
        if (ext == ".exe") {
            name.resize(name.size() - 4);
        }
    }
    return safeFolderName(std::move(name));
}

std::string userDataFolder() {
    PWSTR known = nullptr;
    std::string base;
    // The shell's answer goes first, then the environment variable, then the current folder. The
    // shell allocates the text, so it is converted before being freed; freeing null does nothing.
    if (::SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known) == S_OK && known) {
        base = narrow(known);
    }
    ::CoTaskMemFree(known);
    if (base.empty()) {
        if (const wchar_t* env = ::_wgetenv(L"LOCALAPPDATA"); env && *env) {
            base = narrow(env);
        } else {
            base = ".";
        }
    }
    // Stopping at three characters keeps "C:\" whole: "C:" alone would mean the current folder on
    // that drive, not its root.
    while (base.size() > 3 && isSeparator(base.back())) {
        base.pop_back();
    }
    return base;
}

// Used when joining paths; the functions here that split a path accept "/" as well.
char separator() noexcept {
    return '\\';
}

}  // namespace nimbrel::files
