#pragma once

#include <ctime>
#include <string>
#include <string_view>

// What the store needs of the file system, per platform: private folders and files (only the
// user may read them: mode 0700/0600 on POSIX, a DACL naming only the user on Windows), moving a
// damaged file aside, and where a per-user, per-application file lives by default. Paths are
// UTF-8 on every platform. Every port implements all of it (<port>/Files<Port>.cpp) but
// safeFolderName, which is common (Files.cpp).
namespace nimbrel::files {

// Creates the missing folders of `path`'s parent, each private to the user.
bool makePrivateParentFolders(const std::string& path);

// Creates the file, or tightens an existing one, so that only the user can read or write it,
// before SQLite opens it (SQLite would create it under the process's default permissions).
bool preparePrivateFile(const std::string& path);

// The same for SQLite's side files (-wal, -shm) that exist; absent ones are fine.
void tightenSideFiles(const std::string& path);

bool exists(const std::string& path);

// Renames `from` to `to`; true when done or when there is no `from`.
bool renameIfExists(const std::string& from, const std::string& to);

void removeFile(const std::string& path);

// Creates the file (private to the user) or grows it with zero bytes to at least `size` bytes,
// so that later rewrites of its start need no new space.
bool reserveFile(const std::string& path, std::size_t size);

// Rewrites `bytes` at `offset` of an existing file in place (never creating, growing or
// truncating it) and waits until the system has them. False when the file is absent or
// shorter.
bool overwriteInPlace(const std::string& path, std::string_view bytes, std::size_t offset = 0);

// Up to `size` bytes from the start of the file; empty when it cannot be read.
std::string readStart(const std::string& path, std::size_t size);

std::tm utcNow();

// The running program's file name without folder (and without ".exe"), reduced to characters
// that are safe in a folder name; "app" when there is none.
std::string programName();

// `name` with every character but ASCII letters, digits, ".", "_" and "-" made "_"; "app" when
// that leaves no usable name ("", ".", "..").
std::string safeFolderName(std::string name);

// The per-user data folder: $XDG_DATA_HOME, else ~/.local/share (POSIX); %LOCALAPPDATA%
// (Windows). Never ends with a separator.
std::string userDataFolder();

// The folder separator of the platform's paths.
char separator() noexcept;

}  // namespace nimbrel::files
