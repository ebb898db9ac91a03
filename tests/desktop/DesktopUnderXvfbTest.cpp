// Desktop apps for real: a display of their own (Xvfb), private XDG folders, the scheme
// registered through the public interface, and links opened with xdg-open and gio as a
// browser's click would. Nothing touches the real user's desktop files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "emulator/Emulator.hpp"
#include "nimbrel/Desktop.hpp"
#include "support/ChildProcess.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

bool executable(const char* path) {
    return ::access(path, X_OK) == 0;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// An X server of the test's own, on the first free display (-displayfd names it).
class Xvfb {
  public:
    Xvfb() : server_({"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp"}) {
        waitUntil(
            [&] {
                server_.poll();
                return server_.output().find('\n') != std::string::npos || !running();
            },
            20s);
        const auto& out = server_.output();
        if (auto end = out.find('\n'); end != std::string::npos) {
            display_ = ":" + out.substr(0, end);
        }
    }
    bool running() { return server_.started() && !server_.poll(); }
    const std::string& display() const { return display_; }

  private:
    ChildProcess server_;  // killed and reaped at the end
    std::string display_;
};

class DesktopUnderXvfb : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/xdg-open", "/usr/bin/gio"}) {
            if (!executable(tool)) {
                GTEST_SKIP() << tool << " is not installed (scripts/install-deps.sh installs it)";
            }
        }
        ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", home.file("data"));
        env.set("XDG_CONFIG_HOME", home.file("config"));
        env.set("XDG_CACHE_HOME", home.file("cache"));
        env.set("XDG_RUNTIME_DIR", home.path().string());
        // The generic desktop: xdg-open reads mimeapps.list itself, no desktop's own tool.
        for (const char* name : {"XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                                 "GNOME_DESKTOP_SESSION_ID", "BROWSER", "WAYLAND_DISPLAY",
                                 "DBUS_SESSION_BUS_ADDRESS"}) {
            env.set(name, nullptr);
        }
        xvfb = std::make_unique<Xvfb>();
        ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
        env.set("DISPLAY", xvfb->display());
    }

    // Runs `argv` to its end (within 30 s) and gives what it wrote.
    static std::string run(const std::vector<std::string>& argv, int expectedExit = 0) {
        ChildProcess child(argv);
        EXPECT_TRUE(child.waitForExit(30s)) << argv[0] << " did not end";
        EXPECT_TRUE(child.exitedWith(expectedExit))
            << argv[0] << ": " << child.describeStatus() << "\n"
            << child.output();
        return child.output();
    }

    TempDir home;
    ScopedEnv env;
    std::unique_ptr<Xvfb> xvfb;
};

#ifdef NIMBREL_RECORD_ARGS
// The registered command gets the link as its last argument, its own arguments unchanged, when
// the desktop opens a link of the scheme. gio parses Exec by the Desktop Entry rules, so its
// case has a program path with a space and arguments with every reserved character; xdg-open
// 1.1.3 splits Exec at blanks without reading quotes, so its command stays plain.
TEST_F(DesktopUnderXvfb, OpeningALinkLaunchesTheRegisteredCommandWithTheLink) {
    struct Case {
        const char* opener;
        std::vector<std::string> openCommand;
        std::string program;  // where the recorder is copied, under the test's home
        std::vector<std::string> arguments;
    };
    const std::vector<Case> cases = {
        {"xdg-open", {"/usr/bin/xdg-open"}, "apps/record-args", {"--from-desktop"}},
        {"gio open",
         {"/usr/bin/gio", "open"},
         "My Apps/record args",
         {"--name=My App", R"(say "hi" $HOME `x` \n)", "100%", "%u", "a;b|c&d<e>f~g*h?i#j(k)l'm"}},
    };
    const std::string url = "myapp://open/c/Ab3xY7q?fp=8480f6c1&next=%2Fcart&x=1";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opener);
        const std::string program = home.file(c.program);
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        std::filesystem::copy_file(NIMBREL_RECORD_ARGS, program,
                                   std::filesystem::copy_options::overwrite_existing);
        const std::string record = home.file(std::string("record-") + c.opener[0]);

        URLSchemeRegistration registration;
        registration.scheme = "myapp";
        registration.applicationName = "Recorder";
        registration.command = {program, record};
        registration.command.insert(registration.command.end(), c.arguments.begin(),
                                    c.arguments.end());
        ASSERT_EQ(registerURLScheme(registration), std::error_code());

        auto open = c.openCommand;
        open.push_back(url);
        run(open);
        ASSERT_TRUE(waitUntil([&] { return ::access(record.c_str(), F_OK) == 0; }, 20s))
            << c.opener << " launched nothing";
        std::string expected;
        for (const auto& argument : c.arguments) {
            expected += argument + "\n";
        }
        expected += url + "\n";
        EXPECT_EQ(readFile(record), expected);
    }

    // Unregistered: the desktop has no handler any more.
    ASSERT_EQ(unregisterURLScheme({"myapp", "Recorder", {"-"}, ""}), std::error_code());
    run({"/usr/bin/gio", "open", url}, 2);
}
#endif

#ifdef NIMBREL_DESKTOP_EXAMPLE
// The whole desktop flow with the desktop example against the emulator: the example registers
// its scheme; a click in a browser opens the app through xdg-open (a cold start by the link:
// the first launch is matched by the link's fp and the link routes once); later clicks start
// new processes through xdg-open and gio, which hand their links to the running instance and
// quit. The service sees one installation, one "app.install".
TEST_F(DesktopUnderXvfb, TheDesktopExampleEndToEnd) {
    emulator::EmulatorOptions options;
    options.apiKeys = {"desktop-key"};
    emulator::Emulator service(options);
    ASSERT_TRUE(service.start());
    env.set("NIMBREL_SERVICE", service.url());
    env.set("NIMBREL_API_KEY", "desktop-key");
    env.set("NIMBREL_STORE", home.file("app/nimbrel.sqlite"));
    env.set("NIMBREL_SCREEN", "2560x1440");

    EXPECT_NE(run({NIMBREL_DESKTOP_EXAMPLE, "--register"}).find("register: ok\n"),
              std::string::npos);
    const std::string entry = home.file("data/applications/io.nimbrel.DesktopExample.desktop");
    if (executable("/usr/bin/desktop-file-validate")) {
        EXPECT_EQ(run({"/usr/bin/desktop-file-validate", entry}), "");
    }

    auto code = service.createLinkDirect("/welcome", {{"promo", "x"}});
    auto fp =
        service.click(code, {"Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", "ko-KR", "", "", ""});
    ASSERT_TRUE(fp);

    // xdg-open runs the app in the foreground: its output is the app's.
    ChildProcess first({"/usr/bin/xdg-open", service.appLink(code, *fp)});
    auto saw = [&](const std::string& text) {
        return waitUntil(
            [&] {
                first.poll();
                return first.output().find(text) != std::string::npos;
            },
            20s);
    };
    ASSERT_TRUE(saw("running instance ")) << first.output();
    ASSERT_TRUE(saw("route: /welcome promo=x")) << first.output();
    ASSERT_TRUE(saw("deferred (already routed): /welcome promo=x")) << first.output();
    std::smatch pid;
    const std::string output = first.output();
    ASSERT_TRUE(std::regex_search(output, pid, std::regex("running instance ([0-9]+)")));

    const auto cart = service.createLinkDirect("/cart", {{"item", "42"}});
    EXPECT_EQ(run({"/usr/bin/xdg-open", service.appLink(cart, "fp-2")}),
              "forwarded to the running instance\n");
    ASSERT_TRUE(saw("route: /cart item=42")) << first.output();
    const auto news = service.createLinkDirect("/news", {});
    run({"/usr/bin/gio", "open", service.appLink(news, "fp-3")});
    ASSERT_TRUE(saw("route: /news")) << first.output();

    ::kill(std::stoi(pid[1]), SIGTERM);
    ASSERT_TRUE(first.waitForExit(20s)) << first.output();
    EXPECT_TRUE(first.exitedWith(0)) << first.describeStatus() << "\n" << first.output();
    EXPECT_NE(first.output().find("quit\n"), std::string::npos);

    const auto state = service.snapshot();
    const auto& installs = state.at("installs").as_array();
    ASSERT_EQ(installs.size(), 1u) << state;
    EXPECT_EQ(installs[0].at("matchedBy"), "fp");
    EXPECT_EQ(installs[0].at("deviceInfo").at("os"), "Linux") << installs[0];
    std::size_t appInstalls = 0;
    for (const auto& event : state.at("events").as_array()) {
        appInstalls += event.at("name") == "app.install";
    }
    EXPECT_EQ(appInstalls, 1u) << state.at("events");
    EXPECT_EQ(run({NIMBREL_DESKTOP_EXAMPLE, "--unregister"}), "unregister: ok\n");

    EXPECT_NE(::access(entry.c_str(), F_OK), 0);
}
#endif

}  // namespace
}  // namespace nimbrel::test
