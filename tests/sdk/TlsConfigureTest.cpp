// configure() looks for the TLS roots once and hands them to its client: an HTTPS service on
// 127.0.0.1 whose authority only the named location holds (libcurl's built-in bundle never
// does), reached by a link creation.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "SdkFixture.hpp"
#include "support/TlsLoopback.hpp"

using namespace std::chrono_literals;

namespace nimbrel::test {
namespace {

class TlsConfigure : public WithTlsLoopback<SdkFixture> {
  protected:
    // A configured Sdk on the TLS service, whose distributions' places lie under `root_`.
    std::shared_ptr<Sdk> configured(const std::string& caCertificatesPath = {}) {
        auto sdk = makeSdk({}, [&](SdkOptions& options) {
            options.host.serviceBaseURL = tls_->url();
            options.host.caCertificatesPath = caCertificatesPath;
            options.tlsRootsRoot = root_.path().string();
        });
        sdk->configure("tls-key");
        return sdk;
    }

    // The short URL a link creation got, or why it got none.
    static std::string created(Sdk& sdk) {
        auto link = sdk.createLink("/p", std::nullopt, std::nullopt);
        if (link.wait_for(30s) != std::future_status::ready) {
            return "no answer";
        }
        try {
            return link.get();
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    TempDir root_;
};

struct RootsCase {
    const char* name;
    // Puts the authority where the row says; returns the host's path, if the row names one.
    std::function<std::string(const TlsLoopback&, ScopedEnv&, const std::string& root)> place;
};

void PrintTo(const RootsCase& row, std::ostream* out) {
    *out << row.name;
}

class TlsConfigureWith : public TlsConfigure, public testing::WithParamInterface<RootsCase> {};

TEST_P(TlsConfigureWith, ReachesTheServiceOverHttps) {
    const std::string host = GetParam().place(*tls_, env_, root_.path().string());
    auto sdk = configured(host);
    EXPECT_EQ(created(*sdk), "https://n/c/TLS") << joined(lines.lines());
    for (const auto& line : lines.lines()) {
        EXPECT_EQ(line.find("TLS"), std::string::npos) << line;
    }
    sdk->shutdown(5s);
}

INSTANTIATE_TEST_SUITE_P(
    Roots, TlsConfigureWith,
    testing::Values(RootsCase{"SSL_CERT_FILE",
                              [](const TlsLoopback& tls, ScopedEnv& env, const std::string&) {
                                  env.set("SSL_CERT_FILE", tls.authority());
                                  return std::string();
                              }},
                    RootsCase{"the host's caCertificatesPath",
                              [](const TlsLoopback& tls, ScopedEnv&, const std::string&) {
                                  return tls.authority();
                              }},
                    RootsCase{"a distribution's bundle",
                              [](const TlsLoopback& tls, ScopedEnv&, const std::string& root) {
                                  tls.placeAt(root + "/etc/pki/tls/certs/ca-bundle.crt");
                                  return std::string();
                              }}),
    RowName{});

// Nothing found: one line at configure, and the service, whose authority is nowhere, is not
// trusted. An HTTP origin (the local emulator) needs no roots and is told nothing.
TEST_F(TlsConfigure, FindingNoRootsIsOneLineAtConfigureOfAnHttpsService) {
    const std::string noneFound =
        "[Nimbrel] ERROR: TLS 루트 인증서를 찾지 못했습니다 (SSL_CERT_FILE, SSL_CERT_DIR, 호스트 "
        "설명의 CA 인증서 경로, 배포판의 표준 경로): HTTPS 요청이 서버 인증서 확인에 실패할 수 "
        "있습니다";
    auto sdk = configured();
    EXPECT_EQ(lines.count(noneFound), 1u) << joined(lines.lines());
    EXPECT_NE(created(*sdk), "https://n/c/TLS");
    sdk->shutdown(5s);

    auto overHttp = makeSdk(dir.file("http.sqlite"), [&](SdkOptions& options) {
        options.tlsRootsRoot = root_.path().string();
    });
    overHttp->configure("http-key");
    EXPECT_EQ(lines.count(noneFound), 1u) << joined(lines.lines());
    overHttp->shutdown(5s);
}

}  // namespace
}  // namespace nimbrel::test
