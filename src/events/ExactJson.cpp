// ExactJson: Boost.JSON's basic_parser with a handler of its own, which reads the numbers that
// have a fraction or exponent with std::from_chars, so that a stored timestamp reads back exactly.
#include "events/ExactJson.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/value_stack.hpp>

namespace json = boost::json;

namespace nimbrel {
namespace {

// Builds the value the way boost::json::parser does, except for doubles (see the header).
class ExactHandler {
  public:
    // The parser checks sizes against these four constants, which its handler must define; the
    // largest size_t leaves nesting depth as the one limit that parse sets.
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    // Needs exactly one finished value on the stack, so parse calls it only after the parser is
    // done without an error.
    json::value release() { return values_.release(); }

    bool on_document_begin(json::error_code&) {
        // The stack must be reset before a document's first push. Without an argument it uses the
        // default memory resource, so the released value does not depend on the parser's lifetime.
        values_.reset();
        number_.clear();
        return true;
    }
    bool on_document_end(json::error_code&) { return true; }
    bool on_array_begin(json::error_code&) { return true; }
    bool on_array_end(std::size_t n, json::error_code&) {
        // The elements were pushed as they were read, so nothing is needed at the beginning: for
        // [1,2,3] the top three values are replaced by one array.
        values_.push_array(n);
        return true;
    }
    bool on_object_begin(json::error_code&) { return true; }
    bool on_object_end(std::size_t n, json::error_code&) {
        // Here n counts pairs: each is a key and a value on the stack.
        values_.push_object(n);
        return true;
    }
    bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
        // Characters gather on the stack until on_string or on_key adds the last piece and closes
        // them into one string.
        values_.push_chars(s);
        return true;
    }
    bool on_string(json::string_view s, std::size_t, json::error_code&) {
        values_.push_string(s);
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        values_.push_chars(s);
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code&) {
        values_.push_key(s);
        return true;
    }
    bool on_number_part(json::string_view s, json::error_code&) {
        // Kept because on_double needs the number's whole text, while its own argument holds just
        // the last piece.
        number_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, json::string_view, json::error_code&) {
        // The integer is already exact, but its pieces must go: a leftover "1" before "2.5" would
        // read as 12.5.
        number_.clear();
        values_.push_int64(i);
        return true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, json::error_code&) {
        number_.clear();
        values_.push_uint64(u);
        return true;
    }
    // Integers too large for 64 bits arrive here too.
    bool on_double(double approximate, json::string_view s, json::error_code&) {
        number_.append(s.data(), s.size());
        double exact = approximate;
        const char* begin = number_.data();
        const char* end = begin + number_.size();
        auto [ptr, ec] = std::from_chars(begin, end, exact);
        // A failed from_chars leaves `exact` unchanged, but one that stops early has overwritten
        // it, hence the assignment below.
        if (ec != std::errc{} || ptr != end) {
            exact = approximate;  // out of double's range: keep what the parser made of it
        }
        number_.clear();
        values_.push_double(exact);
        return true;
    }
    bool on_bool(bool b, json::error_code&) {
        values_.push_bool(b);
        return true;
    }
    bool on_null(json::error_code&) {
        values_.push_null();
        return true;
    }
    // Comments are off in the default parse options; basic_parser still requires both handlers.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }

  private:
    json::value_stack values_;
    std::string number_;
};

}  // namespace

std::optional<json::value> ExactJson::parse(std::string_view text, std::error_code& error,
                                            std::size_t maxDepth) {
    error.clear();
    json::parse_options options;
    options.max_depth = maxDepth;
    try {
        json::basic_parser<ExactHandler> parser(options);
        json::error_code ec;
        // `false` says that no more input follows, so a text cut short is an error instead of a
        // pause.
        std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
        // write_some stops after the document without complaint: in "{} x" the x stays unread, and
        // the count reveals it.
        if (!ec && (!parser.done() || used != text.size())) {
            ec = json::error::extra_data;
        }
        if (ec) {
            error = ec;
            return std::nullopt;
        }
        return parser.handler().release();
    } catch (const std::bad_alloc&) {
        // Only exhausted memory becomes an error code; other exceptions reach the caller.
        error = std::make_error_code(std::errc::not_enough_memory);
        return std::nullopt;
    }
}

}  // namespace nimbrel
