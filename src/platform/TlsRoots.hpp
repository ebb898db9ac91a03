#pragma once

#include <string>
#include <string_view>

namespace nimbrel {

// The certificate authorities that the TLS library checks the service's certificate against.
// A library built on one distribution (with a libcurl whose compiled-in CA path is that
// distribution's) runs on others, which keep their roots elsewhere: they are looked for once,
// when the library is configured, and every connection is given what was found.
struct TlsRoots {
    enum class Source {
        none,         // nothing found: the TLS library's own defaults stay
        environment,  // SSL_CERT_FILE / SSL_CERT_DIR
        host,         // HostDescription::caCertificatesPath
        standard,     // where a distribution keeps them
        system,       // Windows: the system's store, nothing to hand over
    };
    Source source = Source::none;
    std::string file;    // a PEM bundle (CURLOPT_CAINFO); empty: none
    std::string folder;  // a folder of hashed certificates (CURLOPT_CAPATH); empty: none

    // Whether connections are given `file` and `folder` in place of the TLS library's defaults.
    bool found() const noexcept { return !file.empty() || !folder.empty(); }

    // The search, in this order: OpenSSL's SSL_CERT_FILE and SSL_CERT_DIR; then `hostPath` (a
    // PEM bundle or a folder of hashed certificates); then the bundle and the folder where
    // Debian/Ubuntu, Fedora/RHEL, openSUSE, Alpine and Arch keep them, each under `root` (empty:
    // the file system's root; tests give a folder of their own). A location that is named but
    // cannot be read costs one error line and the search goes on. Finding nothing writes
    // nothing: the caller says kNoneFound where it matters. On Windows: the system's store,
    // whatever is named. Every port implements it (<port>/TlsRoots<Port>.cpp).
    static TlsRoots find(std::string_view hostPath, const std::string& root = {});

    static constexpr std::string_view kNoneFound =
        "TLS 루트 인증서를 찾지 못했습니다 (SSL_CERT_FILE, SSL_CERT_DIR, 호스트 설명의 CA 인증서 "
        "경로, 배포판의 표준 경로): HTTPS 요청이 서버 인증서 확인에 실패할 수 있습니다";
};

}  // namespace nimbrel
