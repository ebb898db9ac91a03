#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace nimbrel {

// Records of up to kRecordBytes in a small file beside the store's (<store>-side), one per slot,
// for what must outlive the process when the database cannot be written (a full disk): the
// file's space is taken when the journal opens, and each write rewrites one record in place,
// needing none. Each process writes only its own slot; a record that is all zeros is none. A
// store without a file (the in-memory fallback) keeps none.
class SideRecords {
  public:
    static constexpr std::string_view kSuffix = "-side";
    static constexpr std::size_t kRecordBytes = 64;
    static constexpr std::size_t kSlots = 64;

    // Beside the store file at `storePath`; none for an empty path.
    explicit SideRecords(std::string storePath);

    // Takes the file's space now, while there is some (one file-system block, so that a record
    // never needs a new one). Without it (a disk full already) nothing can be kept.
    void reserve() const;
    // Every slot at once (slot i at i * kRecordBytes).
    std::string readAll() const;
    // Slot `slot` of what readAll() read; empty when it holds none.
    static std::string_view in(std::string_view all, std::size_t slot);
    std::string read(std::size_t slot) const { return std::string(in(readAll(), slot)); }
    // Rewrites slot `slot` in place with `bytes` (empty: none); false when it could not.
    bool write(std::string_view bytes, std::size_t slot) const;

  private:
    static constexpr std::size_t kFileBytes = kSlots * kRecordBytes;
    std::string path_;  // empty: none kept
};

}  // namespace nimbrel
