// The URL scheme's registration: the checks, the desktop entry's Exec quoting, the edits of
// mimeapps.list, and what register/unregister leave in private XDG folders. Launching through
// xdg-open and gio is tested under Xvfb in tests/desktop.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "desktop/SchemeRegistration.hpp"
#include "platform/NimbrelLog.hpp"
#include "support/ChildProcess.hpp"
#include "support/LineCapture.hpp"
#include "support/TestSupport.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

namespace reg = scheme_registration;

// Tests registration in two layers. The SchemeRegistrationChecks tests hand values to check,
// execLine, withDefault and withoutDefault and compare the complete results. The
// SchemeRegistrationFiles tests point HOME and the XDG variables into a TempDir, call
// registerURLScheme and unregisterURLScheme, then read the desktop entry and mimeapps.list back
// from disk and look at the captured log. readFile gives an empty string for a file it cannot
// open, so a missing file shows up as a failed comparison.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of the statement, so the
// text is on file before the caller goes on. The folder must already exist.
void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

TEST(SchemeRegistrationChecks, SchemesAndEntriesAreChecked) {
    struct Case {
        URLSchemeRegistration registration;
        // An empty code means accepted; a RegistrationError converts to the code that is compared.
        std::error_code expected;
    };
    // A valid command shared by the rows, so that each refused row breaks a single rule. A scheme
    // starts with a letter and goes on with letters, digits, plus, minus or dot: "My-App.v2+x"
    // passes, "1app" and "my_app" do not. A newline in a name or an argument would start a new
    // line in the desktop entry, and an id with "../" would lead out of the applications folder.
    const std::vector<std::string> app = {"/usr/bin/app"};
    const std::vector<Case> cases = {
        {{"myapp", "My App", app, ""}, {}},
        {{"My-App.v2+x", "My App", app, "com.example.MyApp"}, {}},
        {{"x", "X", app, ""}, {}},
        {{"", "My App", app, ""}, RegistrationError::invalidScheme},
        {{"1app", "My App", app, ""}, RegistrationError::invalidScheme},
        {{"my app", "My App", app, ""}, RegistrationError::invalidScheme},
        {{"my_app", "My App", app, ""}, RegistrationError::invalidScheme},
        {{"myapp:", "My App", app, ""}, RegistrationError::invalidScheme},
        {{"앱", "My App", app, ""}, RegistrationError::invalidScheme},
        {{"myapp", "", app, ""}, RegistrationError::invalidApplicationName},
        {{"myapp", "  ", app, ""}, RegistrationError::invalidApplicationName},
        {{"myapp", "My\nApp", app, ""}, RegistrationError::invalidApplicationName},
        {{"myapp", "My App", {}, ""}, RegistrationError::invalidCommand},
        {{"myapp", "My App", {""}, ""}, RegistrationError::invalidCommand},
        {{"myapp", "My App", {"/usr/bin/app", "a\nExec=evil"}, ""},
         RegistrationError::invalidCommand},
        {{"myapp", "My App", app, "../../autostart/x"}, RegistrationError::invalidDesktopEntryId},
        {{"myapp", "My App", app, ".hidden"}, RegistrationError::invalidDesktopEntryId},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.registration.scheme + " / " + c.registration.applicationName + " / " +
                     c.registration.desktopEntryId);
        EXPECT_EQ(reg::check(c.registration), c.expected);
    }
    // The enum value carries no text itself; the error_code made from it finds the message through
    // its category.
    EXPECT_EQ(std::error_code(RegistrationError::invalidScheme).message(),
              "유효하지 않은 URL 스킴");
}

// Two layers of escaping add up here. Quoting an argument puts a backslash before a quote,
// backtick, dollar sign or backslash, and the entry file's string rules then double each
// backslash. So C:\dir becomes C:\\dir inside the quotes and C:\\\\dir in the file. The expected
// values are raw strings and show the file's exact characters.
TEST(SchemeRegistrationChecks, ExecQuotesWhatTheDesktopEntryRulesReserve) {
    struct Case {
        std::vector<std::string> command;
        std::string exec;  // as it stands in the file
    };
    // The closing %u is the field code that the launcher replaces with the link, so a percent sign
    // in an argument is doubled: a literal "%u" is written "%%u". An empty argument needs its pair
    // of quotes, or it would vanish from the command.
    const std::vector<Case> cases = {
        {{"/usr/bin/app"}, "/usr/bin/app %u"},
        {{"/usr/bin/app", "--open", "a=b"}, "/usr/bin/app --open a=b %u"},
        {{"/opt/My App/app"}, R"("/opt/My App/app" %u)"},
        {{"app", R"(say "hi" $HOME `x`)"}, R"(app "say \\"hi\\" \\$HOME \\`x\\`" %u)"},
        {{"app", R"(C:\dir)"}, R"(app "C:\\\\dir" %u)"},
        {{"app", "100%", "%u"}, "app 100%% %%u %u"},
        {{"app", ""}, R"(app "" %u)"},
        {{"app", "a;b|c&d<e>f~g*h?i#j(k)l'm"}, R"(app "a;b|c&d<e>f~g*h?i#j(k)l'm" %u)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exec);
        EXPECT_EQ(reg::execLine(c.command), c.exec);
    }
}

TEST(SchemeRegistrationChecks, MimeappsListKeepsEverythingElse) {
    const std::string mime = "x-scheme-handler/myapp";
    const std::string ours = "myapp-url-handler.desktop";
    struct Case {
        const char* why;
        std::string before;
        std::string after;
    };
    // A new default goes at the end of its group, before the blank line that separates the next
    // one. An earlier default is found despite other letter case or spaces around the equals sign,
    // and is replaced where it stands. The same type under Added Associations is not a default and
    // stays untouched.
    const std::vector<Case> cases = {
        {"no file", "", "[Default Applications]\n" + mime + "=" + ours + "\n"},
        {"other groups and keys stay",
         "# mine\n[Added Associations]\n" + mime +
             "=other.desktop;\n\n[Default Applications]\n"
             "text/html=firefox.desktop\n\n[Removed Associations]\nimage/png=gimp.desktop\n",
         "# mine\n[Added Associations]\n" + mime +
             "=other.desktop;\n\n[Default Applications]\n"
             "text/html=firefox.desktop\n" +
             mime + "=" + ours +
             "\n\n[Removed Associations]\n"
             "image/png=gimp.desktop\n"},
        {"an earlier default is replaced",
         "[Default Applications]\nX-Scheme-Handler/MyApp = old.desktop;\ntext/html=f.desktop\n",
         "[Default Applications]\n" + mime + "=" + ours + "\ntext/html=f.desktop\n"},
        {"a file without a last newline", "[Added Associations]\ntext/plain=ed.desktop",
         "[Added Associations]\ntext/plain=ed.desktop\n\n[Default Applications]\n" + mime + "=" +
             ours + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const auto after = reg::withDefault(c.before, mime, ours);
        EXPECT_EQ(after, c.after);
        // Registering again edits the output of the time before, so a second pass must recognise
        // its own line and not add another.
        EXPECT_EQ(reg::withDefault(after, mime, ours), after) << "not idempotent";
    }
    // Removal takes only our own default.
    const std::string both = "[Default Applications]\n" + mime + "=" + ours +
                             ";\ntext/html=f.desktop\n[Added Associations]\n" + mime + "=" + ours +
                             "\n";
    // The trailing semicolon does not hide our entry: the default goes, while the identical line
    // under Added Associations stays.
    EXPECT_EQ(reg::withoutDefault(both, mime, ours),
              "[Default Applications]\ntext/html=f.desktop\n[Added Associations]\n" + mime + "=" +
                  ours + "\n");
    // Another application's default for the same type must come back character for character.
    const std::string theirs = "[Default Applications]\n" + mime + "=theirs.desktop\n";
    EXPECT_EQ(reg::withoutDefault(theirs, mime, ours), theirs);
}

// Keeps registration inside a temporary home. HOME is redirected along with the XDG variables,
// because the folders fall back to it when those are unset or relative.
class SchemeRegistrationFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        env.set("HOME", home.path().string());
        env.set("XDG_DATA_HOME", home.file("data"));
        env.set("XDG_CONFIG_HOME", home.file("config"));
        NimbrelLog::setDestination(lines.handler(), LogLevel::info);
    }
    // The log handler belongs to the lines member, so it is detached before the fixture's members
    // are destroyed.
    void TearDown() override { NimbrelLog::setDestination({}, LogLevel::info); }

    // With no desktopEntryId given, the file name comes from the scheme: "myapp" gives
    // "myapp-url-handler.desktop".
    std::string entryPath() const {
        return home.file("data/applications/myapp-url-handler.desktop");
    }
    std::string mimeappsPath() const { return home.file("config/mimeapps.list"); }

    TempDir home;
    ScopedEnv env;
    LineCapture lines;
    // The space in the program's path makes the Exec line need quotes, while "--open" needs none.
    URLSchemeRegistration registration{"myapp", "My App", {"/opt/My App/app", "--open"}, ""};
};

TEST_F(SchemeRegistrationFiles, RegisterWritesAValidEntryAndTheDefaultAndUnregisterUndoesThem) {
    // writeFile does not create folders. The call returns true only if it made the folder, which
    // also shows that the home started out empty.
    ASSERT_EQ(std::filesystem::create_directories(home.file("config")), true);
    writeFile(mimeappsPath(), "[Default Applications]\ntext/html=firefox.desktop\n");
    // A mode narrower than the usual 0644, so that an edit which recreated the file with default
    // permissions would be noticed.
    ASSERT_EQ(::chmod(mimeappsPath().c_str(), 0600), 0);

    EXPECT_EQ(registerURLScheme(registration), std::error_code());
    EXPECT_EQ(readFile(entryPath()),
              "[Desktop Entry]\nType=Application\nVersion=1.4\n"
              "Name=My App\nExec=\"/opt/My App/app\" --open %u\n"
              "MimeType=x-scheme-handler/myapp;\nNoDisplay=true\n"
              "Terminal=false\n");
    EXPECT_EQ(readFile(mimeappsPath()),
              "[Default Applications]\ntext/html=firefox.desktop\n"
              "x-scheme-handler/myapp=myapp-url-handler.desktop\n");
    struct stat info {};
    ASSERT_EQ(::stat(mimeappsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the user's own mode was not kept";
    EXPECT_TRUE(lines.contains("[Nimbrel] URL 스킴 등록: myapp → myapp-url-handler.desktop"));

    // The desktop tools are optional: where one is not installed, its checks are skipped and the
    // test can still pass.
    if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
        ChildProcess validate({"/usr/bin/desktop-file-validate", entryPath()});
        ASSERT_TRUE(validate.waitForExit(30s));
        EXPECT_TRUE(validate.exitedWith(0)) << validate.output();
        EXPECT_EQ(validate.output(), "");  // no warning either
    }
    // mimeinfo.cache is written by update-desktop-database, so it can be expected only where that
    // tool exists.
    if (::access("/usr/bin/update-desktop-database", X_OK) == 0) {
        EXPECT_NE(readFile(home.file("data/applications/mimeinfo.cache"))
                      .find("x-scheme-handler/myapp=myapp-url-handler.desktop;"),
                  std::string::npos);
    }

    // Registering again changes nothing; unregistering leaves only what was there before.
    EXPECT_EQ(registerURLScheme(registration), std::error_code());
    // One removal after two registrations must restore the starting text exactly, which would fail
    // if the second had added another line.
    EXPECT_EQ(unregisterURLScheme(registration), std::error_code());
    EXPECT_NE(::access(entryPath().c_str(), F_OK), 0);
    EXPECT_EQ(readFile(mimeappsPath()), "[Default Applications]\ntext/html=firefox.desktop\n");
    EXPECT_EQ(unregisterURLScheme(registration), std::error_code()) << "nothing left is no error";
}

TEST_F(SchemeRegistrationFiles, FoldersComeFromHomeWithoutXdgVariablesAndErrorsAreReported) {
    // Unset and relative variables must both lead to the defaults under HOME: .local/share for
    // data and .config for configuration.
    env.set("XDG_DATA_HOME", nullptr);
    env.set("XDG_CONFIG_HOME", "relative/ignored");
    EXPECT_EQ(registerURLScheme(registration), std::error_code());
    EXPECT_EQ(
        ::access(home.file(".local/share/applications/myapp-url-handler.desktop").c_str(), F_OK),
        0);
    EXPECT_EQ(::access(home.file(".config/mimeapps.list").c_str(), F_OK), 0);

    // A scheme with digits: xdg-utils 1.1.3's xdg-open takes it for a file path.
    URLSchemeRegistration digits = registration;
    digits.scheme = "app2";
    // The digit brings a log line, not an error. The count of one also shows that "myapp",
    // registered just before, logged none.
    EXPECT_EQ(registerURLScheme(digits), std::error_code());
    EXPECT_EQ(lines.countStartingWith("[Nimbrel] xdg-utils 1.1.3의 xdg-open은"), 1u);

    URLSchemeRegistration bad = registration;
    bad.scheme = "no way";
    EXPECT_EQ(registerURLScheme(bad), RegistrationError::invalidScheme);
    EXPECT_EQ(unregisterURLScheme(bad), RegistrationError::invalidScheme);

    // A folder that cannot be written: the system's error comes back, nothing half-written.
    env.set("XDG_DATA_HOME", "/proc/nimbrel-cannot-write");
    // The scheme is valid again, so only the folder can fail: /proc takes no new directories, not
    // even from root. The system category tells the operating system's error from a
    // RegistrationError.
    const auto error = registerURLScheme(registration);
    EXPECT_TRUE(error);
    EXPECT_EQ(error.category(), std::system_category()) << error.message();
}

}  // namespace
}  // namespace nimbrel::test
