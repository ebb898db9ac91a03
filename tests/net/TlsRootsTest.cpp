// Where the TLS roots are found (TlsRoots::find), and that every connection checks the service's
// certificate against what was found: an HTTPS service on 127.0.0.1 whose authority a test puts
// at each location in turn, the distributions' places under a folder that stands for the file
// system's root.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "net/NetworkClient.hpp"
#include "platform/TlsRoots.hpp"
#include "support/LineCapture.hpp"
#include "support/TestSupport.hpp"
#include "support/TlsLoopback.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

namespace fs = std::filesystem;
using Source = TlsRoots::Source;

class TlsRootsTest : public WithTlsLoopback<testing::Test> {
  protected:
    // One post to the service, checked against `roots`; nothing retried.
    static HttpResult post(const TlsRoots& roots) {
        RetryPolicy once;
        once.waits.clear();
        auto client = NetworkClient::create(tls_->url(), "key", once, roots);
        auto done = std::make_shared<std::promise<HttpResult>>();
        auto result = done->get_future();
        client->post("/v1/open", boost::json::object{},
                     [done](HttpResult r) { done->set_value(std::move(r)); });
        if (result.wait_for(30s) != std::future_status::ready) {
            ADD_FAILURE() << "the post never ended";
            return {};
        }
        return result.get();
    }

    TempDir root_;
    LineCapture lines_;
};

// Puts the authority where a row says (and, to show the order, the other authority where the
// search looks later); returns the host's path, if the row gives one. Paths are under the root.
using Place = std::function<std::string(const TlsLoopback&, ScopedEnv&, const std::string& root)>;

struct LocationCase {
    const char* name;
    Place place;
    Source source;
    const char* file;    // what was found, under the root; "" for none
    const char* folder;  // the same
};

void PrintTo(const LocationCase& row, std::ostream* out) {
    *out << row.name;
}

// The distributions' bundles, each alone at its place.
Place standardBundle(const char* path) {
    return [path](const TlsLoopback& service, ScopedEnv&, const std::string& root) {
        service.placeAt(root + path);
        return std::string();
    };
}

class TlsRootsAt : public TlsRootsTest, public testing::WithParamInterface<LocationCase> {};

TEST_P(TlsRootsAt, AreFoundThereAndTheServiceIsTrusted) {
    const auto& row = GetParam();
    const std::string root = root_.path().string();
    const std::string hostPath = row.place(*tls_, env_, root);

    const TlsRoots roots = TlsRoots::find(hostPath, root);
    EXPECT_EQ(roots.source, row.source);
    EXPECT_EQ(roots.file, *row.file ? root + row.file : "");
    EXPECT_EQ(roots.folder, *row.folder ? root + row.folder : "");
    EXPECT_EQ(lines_.lines(), std::vector<std::string>{}) << joined(lines_.lines());
    const HttpResult result = post(roots);
    EXPECT_TRUE(result) << result.description();
}

INSTANTIATE_TEST_SUITE_P(
    Locations, TlsRootsAt,
    testing::Values(
        LocationCase{"SSL_CERT_FILE",
                     [](const TlsLoopback& s, ScopedEnv& env, const std::string& root) {
                         s.placeAt(root + "/env/roots.pem");
                         env.set("SSL_CERT_FILE", root + "/env/roots.pem");
                         return std::string();
                     },
                     Source::environment, "/env/roots.pem", ""},
        LocationCase{"SSL_CERT_DIR",
                     [](const TlsLoopback& s, ScopedEnv& env, const std::string& root) {
                         s.placeHashedIn(root + "/env/certs");
                         env.set("SSL_CERT_DIR", root + "/env/certs");
                         return std::string();
                     },
                     Source::environment, "", "/env/certs"},
        LocationCase{"SSL_CERT_FILE before the host's path and the standard places",
                     [](const TlsLoopback& s, ScopedEnv& env, const std::string& root) {
                         s.placeAt(root + "/env/roots.pem");
                         env.set("SSL_CERT_FILE", root + "/env/roots.pem");
                         s.placeAt(root + "/app/ca.pem", "other");
                         s.placeAt(root + "/etc/ssl/certs/ca-certificates.crt", "other");
                         return root + "/app/ca.pem";
                     },
                     Source::environment, "/env/roots.pem", ""},
        LocationCase{"the host's bundle",
                     [](const TlsLoopback& s, ScopedEnv&, const std::string& root) {
                         s.placeAt(root + "/app/ca.pem");
                         return root + "/app/ca.pem";
                     },
                     Source::host, "/app/ca.pem", ""},
        LocationCase{"the host's folder",
                     [](const TlsLoopback& s, ScopedEnv&, const std::string& root) {
                         s.placeHashedIn(root + "/app/certs");
                         return root + "/app/certs";
                     },
                     Source::host, "", "/app/certs"},
        LocationCase{"the host's path before the standard places",
                     [](const TlsLoopback& s, ScopedEnv&, const std::string& root) {
                         s.placeAt(root + "/app/ca.pem");
                         s.placeAt(root + "/etc/ssl/certs/ca-certificates.crt", "other");
                         return root + "/app/ca.pem";
                     },
                     Source::host, "/app/ca.pem", ""},
        LocationCase{"Debian, Ubuntu, Alpine and Arch's bundle",
                     standardBundle("/etc/ssl/certs/ca-certificates.crt"), Source::standard,
                     "/etc/ssl/certs/ca-certificates.crt", ""},
        LocationCase{"Fedora and RHEL's bundle", standardBundle("/etc/pki/tls/certs/ca-bundle.crt"),
                     Source::standard, "/etc/pki/tls/certs/ca-bundle.crt", ""},
        LocationCase{"Fedora and RHEL's extracted bundle",
                     standardBundle("/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
                     Source::standard, "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", ""},
        LocationCase{"openSUSE's bundle", standardBundle("/etc/ssl/ca-bundle.pem"),
                     Source::standard, "/etc/ssl/ca-bundle.pem", ""},
        LocationCase{"Alpine's cert.pem", standardBundle("/etc/ssl/cert.pem"), Source::standard,
                     "/etc/ssl/cert.pem", ""},
        LocationCase{"Arch's extracted bundle",
                     standardBundle("/etc/ca-certificates/extracted/tls-ca-bundle.pem"),
                     Source::standard, "/etc/ca-certificates/extracted/tls-ca-bundle.pem", ""},
        LocationCase{"the distributions' hashed folder, without a bundle",
                     [](const TlsLoopback& s, ScopedEnv&, const std::string& root) {
                         s.placeHashedIn(root + "/etc/ssl/certs");
                         return std::string();
                     },
                     Source::standard, "", "/etc/ssl/certs"},
        LocationCase{"a bundle and the hashed folder beside it",
                     [](const TlsLoopback& s, ScopedEnv&, const std::string& root) {
                         s.placeAt(root + "/etc/pki/tls/certs/ca-bundle.crt");
                         s.placeHashedIn(root + "/etc/ssl/certs");
                         return std::string();
                     },
                     Source::standard, "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/certs"}),
    RowName{});

// A location that is named but holds nothing costs one line each, and the search goes on.
TEST_F(TlsRootsTest, ANamedLocationThatCannotBeReadIsSaidAndPassedOver) {
    const std::string root = root_.path().string();
    env_.set("SSL_CERT_FILE", root + "/nothing.pem");
    env_.set("SSL_CERT_DIR", root + "/no-folder");
    fs::create_directories(root + "/empty");
    std::ofstream(root + "/empty/ca.pem");  // an empty bundle is no bundle
    tls_->placeAt(root + "/etc/ssl/ca-bundle.pem");

    const TlsRoots roots = TlsRoots::find(root + "/empty/ca.pem", root);
    EXPECT_EQ(roots.source, Source::standard);
    EXPECT_EQ(roots.file, root + "/etc/ssl/ca-bundle.pem");
    EXPECT_EQ(lines_.lines(),
              (std::vector<std::string>{
                  "[Nimbrel] ERROR: SSL_CERT_FILE의 인증서 파일을 읽을 수 없습니다: " + root +
                      "/nothing.pem",
                  "[Nimbrel] ERROR: SSL_CERT_DIR의 인증서 폴더가 없습니다: " + root + "/no-folder",
                  "[Nimbrel] ERROR: 호스트 설명의 CA 인증서 경로를 읽을 수 없습니다: " + root +
                      "/empty/ca.pem"}));
    const HttpResult result = post(roots);
    EXPECT_TRUE(result) << result.description();
}

// Peer verification stays on whatever is found: with nothing found the TLS library's own roots
// (which never hold a test's authority) stay, and roots of another authority do not vouch for
// the service.
TEST_F(TlsRootsTest, NoAuthorityButTheRightOneIsTrusted) {
    const std::string root = root_.path().string();
    const TlsRoots none = TlsRoots::find("", root);
    EXPECT_FALSE(none.found());
    EXPECT_EQ(none.source, Source::none);
    EXPECT_EQ(lines_.lines(), std::vector<std::string>{});  // the caller says it (an HTTPS one)
    // libcurl's built-in bundle has no test authority (60); a machine without one fails to
    // load it (77).
    const HttpResult untrusted = post(none);
    EXPECT_TRUE(untrusted.error == transportError(CURLE_PEER_FAILED_VERIFICATION) ||
                untrusted.error == transportError(CURLE_SSL_CACERT_BADFILE))
        << untrusted.description();

    tls_->placeAt(root + "/etc/ssl/certs/ca-certificates.crt", "other");
    const TlsRoots other = TlsRoots::find("", root);
    ASSERT_TRUE(other.found());
    EXPECT_EQ(post(other).error, transportError(CURLE_PEER_FAILED_VERIFICATION));
}

}  // namespace
}  // namespace nimbrel::test
