// The stored event list is read back from a file that anything may have damaged. This reads it
// the way the store's loader does (the exact JSON reader, then one decode per item), and checks
// that every event it accepts survives another save and load unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include <boost/json/serialize.hpp>

#include "events/EventPayload.hpp"
#include "events/ExactJson.hpp"
#include "support/Oracles.hpp"

namespace {

void decodeOne(const boost::json::value& stored) {
    std::error_code error;
    auto event = nimbrel::EventPayload::decode(stored, error);
    if (event.has_value() == static_cast<bool>(error)) {
        __builtin_trap();  // exactly one of an event and an error
    }
    if (!event) {
        return;
    }
    boost::json::object saved = nimbrel::test::encode(*event);
    std::error_code reloadError;
    auto reloaded = nimbrel::ExactJson::parse(boost::json::serialize(saved), reloadError);
    if (!reloaded) {
        __builtin_trap();
    }
    auto again = nimbrel::EventPayload::decode(*reloaded, reloadError);
    if (!again || nimbrel::test::encode(*again) != saved) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::error_code error;
    auto value = nimbrel::ExactJson::parse(bytes, error);
    if (value.has_value() == static_cast<bool>(error)) {
        __builtin_trap();
    }
    if (!value) {
        return 0;
    }
    if (const auto* list = value->if_array()) {
        for (const auto& stored : *list) {
            decodeOne(stored);
        }
    } else {
        decodeOne(*value);
    }
    return 0;
}
