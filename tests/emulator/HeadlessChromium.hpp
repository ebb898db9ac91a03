#pragma once
// A headless Chromium driven over the DevTools protocol on a pipe (--remote-debugging-pipe):
// no port, no WebDriver, no Node.js. One page; every wait has a deadline, and the browser and
// everything it started are ended with the object.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace nimbrel::emulator::test {

class HeadlessChromium {
  public:
    /// The browser to use: $NIMBREL_CHROMIUM when set, else chromium, chromium-browser or
    /// google-chrome found on PATH. Empty when there is none.
    static std::string find();

    /// Starts `executable` with a fresh profile and opens a blank page. Throws std::runtime_error
    /// saying why (and what the browser printed) when it does not answer within `deadline`.
    HeadlessChromium(const std::string& executable, std::chrono::milliseconds deadline);
    ~HeadlessChromium();
    HeadlessChromium(const HeadlessChromium&) = delete;
    HeadlessChromium& operator=(const HeadlessChromium&) = delete;

    /// Loads `url` in the page and waits for its load event.
    void navigate(const std::string& url);
    /// The value of a JavaScript expression in the page (promises awaited). Throws on an
    /// exception in the page.
    boost::json::value evaluate(const std::string& expression);
    /// Re-evaluates `expression` until it is true or `timeout` passes.
    bool waitFor(const std::string& expression, std::chrono::milliseconds timeout);
    /// The page as a PNG image.
    std::string screenshot();

    /// Messages of the dialogs (alert, confirm, prompt) the page opened; each was dismissed.
    std::vector<std::string> dialogs();
    /// Uncaught exceptions in the page and console errors, for failure messages.
    std::vector<std::string> problems();
    /// What the browser process printed, for failure messages.
    std::string log() const;

  private:
    boost::json::value call(const std::string& method, boost::json::object params = {},
                            bool onPage = true);
    void send(const boost::json::object& message);
    std::optional<boost::json::object> receive(std::chrono::steady_clock::time_point deadline);
    void handleEvent(const boost::json::object& message);
    /// Closes the browser (killing its process group when it does not go) and its profile.
    void shutdown();

    std::filesystem::path profile_;
    pid_t pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string buffer_;
    std::int64_t nextId_ = 1;
    std::string session_;
    std::chrono::milliseconds callTimeout_;
    bool loaded_ = false;
    std::vector<std::string> dialogs_;
    std::vector<std::string> problems_;
};

}  // namespace nimbrel::emulator::test
