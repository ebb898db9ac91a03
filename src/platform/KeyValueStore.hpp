#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

namespace sqlite {
class Connection;
}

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
    // ~/.local/share/<program name>/nimbrel.sqlite; %LOCALAPPDATA%\<program name>\nimbrel.sqlite
    // on Windows (platform/Files.hpp).
    static std::string defaultPath();

    // What a layer above keeps in the store besides its values, told by that layer when the
    // library loads (before any store opens), so that the store names nothing of it.
    struct Tenant {
        // Tables whose rows each carry a checksum that every reader checks: after a clean close
        // the check at opening leaves them out, so that a large backlog costs nothing to open
        // (after a crash the whole file is checked, them too).
        std::vector<std::string> selfCheckingTables;
        // Files of its own beside the store's (the store's path and this suffix), which go with
        // it when a damaged store is moved aside.
        std::vector<std::string> companionFiles;
    };
    // Adds a tenant for every store opened from now on; true, for a registration at load.
    static bool addTenant(Tenant tenant);

    virtual ~KeyValueStore() = default;

    virtual std::optional<std::string> blob(std::string_view key) = 0;
    virtual std::optional<std::string> string(std::string_view key) = 0;
    virtual bool boolean(std::string_view key) = 0;  // absent reads as false

    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void setBoolean(std::string_view key, bool value) = 0;
    virtual void remove(std::string_view key) = 0;

    // Reads a boolean unless the store's lock is taken (a write under way, which may wait for
    // another process): then nothing, at once. For a check that must never wait.
    virtual std::optional<bool> tryBoolean(std::string_view key) = 0;

    // True while a call of this store waits for a lock that another connection holds (another
    // process, or another opening of the same file): who waits for the store to catch up then
    // waits for that connection. A moment's view; the in-memory fallback never waits.
    virtual bool waitsForAnotherConnection() const noexcept { return false; }

    // Reads a string and removes it in one transaction, so a value is handed out at most once.
    virtual std::optional<std::string> takeString(std::string_view key) = 0;

    // What a transaction may do besides its own SQL: the typed values of this store.
    class Transaction {
      public:
        // The connection, lent for this transaction, for tables of the caller's own; null for
        // the in-memory fallback.
        virtual sqlite::Connection* sql() noexcept = 0;
        virtual std::optional<std::string> blob(std::string_view key) = 0;
        virtual std::optional<std::string> string(std::string_view key) = 0;
        virtual bool boolean(std::string_view key) = 0;  // absent reads as false
        virtual void setString(std::string_view key, std::string_view value) = 0;
        virtual void setBoolean(std::string_view key, bool value) = 0;
        virtual void remove(std::string_view key) = 0;
        // Said once per store, like every other failure after opening.
        virtual void reportFailure() = 0;

      protected:
        ~Transaction() = default;
    };

    // Runs `work` in one write transaction under the store's lock: everything it did is stored,
    // or (when it returns false, throws, or the commit fails) nothing. False when not committed.
    virtual bool write(const std::function<bool(Transaction&)>& work) = 0;

    // Runs `work` under the store's lock with the connection, lent for the call, outside a
    // transaction (each statement commits on its own): reads of tables of the caller's own,
    // and what cannot run inside a transaction (VACUUM). False without calling it for the
    // in-memory fallback and a closed store.
    virtual bool read(const std::function<bool(sqlite::Connection&)>& work) = 0;

    // Ends all access: the connection is closed, and every later call does nothing and reads as
    // absent. The library's shutdown and exit hook call it, so no thread of the library is in
    // SQLite once the process runs its exit handlers.
    virtual void close() = 0;
};

}  // namespace nimbrel
