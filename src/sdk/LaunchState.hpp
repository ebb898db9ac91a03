#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/KeyValueStore.hpp"

namespace nimbrel {

// What the launch sequence keeps across launches in the application's store: the "fp" captured
// from a link until the deferred match has its answer. (The first-launch flag, the deferred
// match's mark and consent are the event log's: events/StoredLaunch.) Never fails towards the
// caller.
class LaunchState {
  public:
    static constexpr std::string_view kPendingFpKey = "com.nimbrel.sdk.pending_fp";

    explicit LaunchState(std::shared_ptr<KeyValueStore> store);

    void saveFp(std::string_view fp) const;
    std::optional<std::string> loadFp() const;  // hands the stored value out once
    std::optional<std::string> peekFp() const;  // reads it and leaves it there
    void clearFp() const;

    // The deferred match was answered: in one transaction its mark goes, if it is still `mark`
    // (empty: none was kept), and so does the stored fp, if it is still `fpSent`.
    void deferredMatchAnswered(std::string_view mark,
                               const std::optional<std::string>& fpSent) const;

    const std::shared_ptr<KeyValueStore>& store() const noexcept { return store_; }

  private:
    std::shared_ptr<KeyValueStore> store_;
};

}  // namespace nimbrel
