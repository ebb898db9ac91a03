// SideRecords: the slots of the <store>-side file, its space reserved when the journal opens
// and each slot rewritten in place.
#include "events/SideRecords.hpp"

#include <utility>

#include "platform/Files.hpp"
#include "platform/KeyValueStore.hpp"

namespace nimbrel {
namespace {

// A damaged store moved aside takes its records along: they speak of its rows. Told when the
// library loads, before any store opens.
[[maybe_unused]] const bool kTenant =
    KeyValueStore::addTenant({{}, {std::string(SideRecords::kSuffix)}});

}  // namespace

SideRecords::SideRecords(std::string storePath)
    : path_(storePath.empty() ? std::string() : std::move(storePath) + std::string(kSuffix)) {}

void SideRecords::reserve() const {
    if (!path_.empty()) {
        files::reserveFile(path_, kFileBytes);
    }
}

std::string SideRecords::readAll() const {
    return path_.empty() ? std::string() : files::readStart(path_, kFileBytes);
}

std::string_view SideRecords::in(std::string_view all, std::size_t slot) {
    const std::size_t at = slot * kRecordBytes;
    if (slot >= kSlots || all.size() < at + kRecordBytes) {
        return {};
    }
    const std::string_view bytes = all.substr(at, kRecordBytes);
    return bytes.find_first_not_of('\0') == std::string_view::npos ? std::string_view() : bytes;
}

bool SideRecords::write(std::string_view bytes, std::size_t slot) const {
    if (path_.empty()) {
        return bytes.empty();  // nothing to clear where nothing is kept
    }
    if (bytes.size() > kRecordBytes || slot >= kSlots) {
        return false;
    }
    std::string record(bytes);
    record.resize(kRecordBytes, '\0');
    return files::overwriteInPlace(path_, record, slot * kRecordBytes);
}

}  // namespace nimbrel
