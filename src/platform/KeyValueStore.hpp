#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel {

// The per-application persistent store: typed values (byte blob, string, boolean) by key, in one
// SQLite database file (mode 0600, WAL journal). Every write is one transaction, so a crash
// leaves the previous value, never a torn one. Safe to call from any thread. Never throws: a
// store that cannot be opened or written behaves as an empty store that forgets, and says so
// once on the console.
class KeyValueStore {
  public:
    // Opens (or creates) the database at `path`. A damaged file, or one that is not a database,
    // is moved aside and a fresh store is made in its place.
    static std::shared_ptr<KeyValueStore> open(const std::string& path);

    // The default location: $XDG_DATA_HOME/<program name>/nimbrel.sqlite, else
    // ~/.local/share/<program name>/nimbrel.sqlite.
    static std::string defaultPath();

    virtual ~KeyValueStore() = default;

    virtual std::optional<std::string> blob(std::string_view key) = 0;
    virtual std::optional<std::string> string(std::string_view key) = 0;
    virtual bool boolean(std::string_view key) = 0;  // absent reads as false

    virtual void setBlob(std::string_view key, std::string_view bytes) = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Reads a string and removes it in one transaction, so a value is handed out at most once.
    virtual std::optional<std::string> takeString(std::string_view key) = 0;
};

}  // namespace nimbrel
