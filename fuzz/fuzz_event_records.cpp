// The journal's rows are read back from a file that anything may have damaged. This reads bytes
// as a row's records the way loading does (validate, record after record), and checks that every
// record it accepts reads back the same after another encoding, and that both wire forms written
// as text are valid JSON equal to the objects.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "events/EventRecord.hpp"
#include "support/Oracles.hpp"

namespace {

void checkOne(std::string_view record) {
    using namespace nimbrel;
    EventPayload event = EventRecord::decode(record);
    if (EventRecord::encode(event) != record) {
        __builtin_trap();  // a record that validates is exactly its own encoding
    }
    std::string single;
    EventRecord::appendDictionaryJson(single, record);
    std::string item;
    EventRecord::appendBatchItemJson(item, record);
    boost::json::error_code error;
    boost::json::value singleValue = boost::json::parse(single, error);
    if (error || singleValue != boost::json::value(test::toDictionary(event))) {
        __builtin_trap();
    }
    boost::json::value itemValue = boost::json::parse(item, error);
    if (error || itemValue != boost::json::value(test::toBatchItem(event))) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    while (!rest.empty()) {
        std::size_t n = nimbrel::EventRecord::validate(rest);
        if (n == 0) {
            break;
        }
        if (n > rest.size()) {
            __builtin_trap();
        }
        checkOne(rest.substr(0, n));
        rest.remove_prefix(n);
    }
    return 0;
}
