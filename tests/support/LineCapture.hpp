#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nimbrel/Host.hpp"
#include "platform/NimbrelLog.hpp"
#include "support/TestSupport.hpp"

namespace nimbrel::test {

// The library's lines, captured through the log handler. The destination is the process's, so
// a capture takes it over for its lifetime and gives the console back at the end. The lines
// live in a state that the handler shares: a line that a task writes after the capture is
// gone still lands safely.
class LineCapture {
  public:
    struct Line {
        LogLevel level;
        std::string text;
    };

    LineCapture() { NimbrelLog::setDestination(handler(), LogLevel::info); }
    ~LineCapture() { NimbrelLog::setDestination(nullptr, LogLevel::info); }
    LineCapture(const LineCapture&) = delete;
    LineCapture& operator=(const LineCapture&) = delete;

    // A handler that adds to this capture; for a host description.
    LogHandler handler() const {
        return [state = state_](LogLevel level, std::string_view line) {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->lines.push_back({level, std::string(line)});
        };
    }

    std::vector<Line> entries() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->lines;
    }

    std::vector<std::string> lines() const {
        std::vector<std::string> texts;
        for (auto& line : entries()) {
            texts.push_back(std::move(line.text));
        }
        return texts;
    }

    std::size_t count(const std::string& line) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), line));
    }

    bool contains(const std::string& line) const { return count(line) > 0; }

    std::size_t countStartingWith(const std::string& start) const {
        auto all = lines();
        return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const auto& l) {
            return l.compare(0, start.size(), start) == 0;
        }));
    }

    // Waits, without a run loop, until `line` has been written.
    bool waitFor(const std::string& line,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil([&] { return contains(line); }, timeout);
    }

    // Waits, without a run loop, until a line that begins with `start` has been written.
    bool waitForStart(const std::string& start,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitUntil([&] { return countStartingWith(start) > 0; }, timeout);
    }

    void clear() {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->lines.clear();
    }

  private:
    struct State {
        std::mutex mutex;
        std::vector<Line> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The lines the library wrote while `body` ran (which waits for the tasks it starts).
template <typename Body>
std::vector<std::string> linesWritten(Body&& body) {
    LineCapture capture;
    body();
    return capture.lines();
}

// For gtest output: the lines one to a row.
inline std::string joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += '\n';
    }
    return text;
}

}  // namespace nimbrel::test
