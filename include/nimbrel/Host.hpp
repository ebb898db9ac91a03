#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "nimbrel/Export.hpp"

namespace nimbrel {
NIMBREL_ABI_BEGIN

/// The level of a library line.
enum class LogLevel { info = 1, error = 2 };

/// Receives one library line, exactly as the console would show it ("[Nimbrel] ..." or
/// "[Nimbrel] ERROR: ..."), without the newline; control characters of outside text in it are
/// already escaped ("\r", "\n", "\x1b"), so a line is always one line. Called on whatever
/// thread wrote the line, possibly on several threads at once: it must be thread-safe, should
/// be quick and must not wait for the library. An exception it throws is swallowed (that line
/// is lost). A line that the handler itself causes, by calling the library, goes to standard
/// output instead of into the handler again.
using LogHandler = std::function<void(LogLevel level, std::string_view line)>;

/// What the host platform provides in place of a phone OS. Describe the host once, before the
/// first NimbrelSDK::configure(); every member left empty takes its default.
struct HostDescription {
    /// Runs one step on the application's main thread (its UI loop, its frame loop). Must be
    /// callable from any thread, must not run the step inline on a foreign thread, and should
    /// not block. Default: RunLoop::main(), which the host then runs on its main thread.
    std::function<void(std::function<void()>)> mainThreadDispatcher;

    /// Path of the library's store file (a SQLite database, created with mode 0600). Default:
    /// "$XDG_DATA_HOME/<program name>/nimbrel.sqlite", falling back to ~/.local/share; on
    /// Windows "%LOCALAPPDATA%\<program name>\nimbrel.sqlite".
    std::string storePath;

    /// The screen's native size in physical pixels; 0 x 0 where there is no screen.
    double screenWidth = 0;
    double screenHeight = 0;

    /// Where the library's lines go instead of standard output (empty: standard output), and
    /// the least level written, to the handler or to standard output alike. The destination is
    /// the process's: it applies to every line written after describeHost() returned.
    LogHandler logHandler;
    LogLevel minimumLogLevel = LogLevel::info;

    /// What the service is told about the platform (the device description's os name, os
    /// version and model). Empty members keep the library's defaults: "iOS", the kernel release
    /// and the kernel's machine name. A desktop app names its system ("Linux", "Windows",
    /// "macOS"), so that its first launch can match a click made in a desktop browser.
    std::string osName;
    std::string osVersion;
    std::string model;

    /// For development and tests only: the service origin to talk to instead of the hosted
    /// service (for example the local emulator's "http://127.0.0.1:8080").
    std::string serviceBaseURL;

    /// Desktop apps: configure() makes this process the app's running instance for its store,
    /// which then takes the links that later launches hand over with
    /// forwardToRunningInstance() (nimbrel/Desktop.hpp) and handles each as handleURL() would,
    /// on the main thread. Off by default.
    bool singleInstance = false;

    /// The certificate authorities that the service's certificate is checked against: a PEM
    /// bundle, or a folder of hashed certificates (c_rehash, `openssl rehash`). Looked for in
    /// this order: OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR from the environment, this path,
    /// then the places where Debian/Ubuntu, Fedora/RHEL, openSUSE, Alpine and Arch keep their
    /// bundle; none found is said by one error line at configure() (of an HTTPS service).
    /// Empty: those places.
    /// Windows checks against its system store and reads none of them.
    std::string caCertificatesPath;
};

/// Describes the host. Call it once, first: it is refused (false, and an error line) when the
/// host was already described or the library has already been used, by configure() or by any
/// call that needs the store or the main thread (a link carrying "fp", createLink() with a
/// completion, applicationDidEnterBackground()). Thread-safe.
NIMBREL_API bool describeHost(HostDescription host);

NIMBREL_ABI_END
}  // namespace nimbrel
