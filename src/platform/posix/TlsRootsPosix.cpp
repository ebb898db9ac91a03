// Where the certificate authorities are on POSIX (platform/TlsRoots.hpp): SSL_CERT_FILE and
// SSL_CERT_DIR, the host's path, then the distributions' usual bundles and folders.
#include "platform/TlsRoots.hpp"

#include <cstdlib>
#include <memory>
#include <utility>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/NimbrelLog.hpp"

namespace nimbrel {
namespace {

// The distributions' bundles, in the order they are tried: one PEM file with every root.
constexpr std::string_view kStandardFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine, Arch
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL, CentOS
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL 7 and later
    "/etc/ssl/ca-bundle.pem",                             // openSUSE, SLES
    "/etc/ssl/cert.pem",                                  // Alpine
    "/etc/ca-certificates/extracted/tls-ca-bundle.pem",   // Arch
};
// Their folders of hashed certificates (c_rehash, update-ca-certificates).
constexpr std::string_view kStandardFolders[] = {
    "/etc/ssl/certs",      // Debian, Ubuntu, openSUSE, Alpine, Arch
    "/etc/pki/tls/certs",  // Fedora, RHEL
};

bool isReadableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 &&
           ::access(path.c_str(), R_OK) == 0;
}

bool isFolder(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// OpenSSL's SSL_CERT_DIR may name several folders, separated by ':'.
bool holdsAFolder(std::string_view list) {
    while (!list.empty()) {
        const auto colon = list.find(':');
        if (isFolder(std::string(list.substr(0, colon)))) {
            return true;
        }
        list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
    }
    return false;
}

// Whether the folder holds a certificate under a hashed name ("5ad8a5d6.0"), as the TLS
// library looks them up; a distribution's folder without one is of no use.
bool holdsHashedCertificates(const std::string& path) {
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
    if (!folder) {
        return false;
    }
    while (const dirent* entry = ::readdir(folder.get())) {
        const std::string_view name = entry->d_name;
        const auto dot = name.find('.');
        if (dot != 8 || dot + 1 == name.size()) {
            continue;
        }
        const auto hex = name.substr(0, 8).find_first_not_of("0123456789abcdef");
        const auto digits = name.substr(dot + 1).find_first_not_of("0123456789");
        if (hex == std::string_view::npos && digits == std::string_view::npos) {
            return true;
        }
    }
    return false;
}

std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

}  // namespace

TlsRoots TlsRoots::find(std::string_view hostPath, const std::string& root) {
    TlsRoots roots;
    // OpenSSL's own variables: what the user's environment says goes first.
    if (const std::string file = variable("SSL_CERT_FILE"); !file.empty()) {
        if (isReadableFile(file)) {
            roots.file = file;
        } else {
            NimbrelLog::error("SSL_CERT_FILE의 인증서 파일을 읽을 수 없습니다: " + file);
        }
    }
    if (const std::string folder = variable("SSL_CERT_DIR"); !folder.empty()) {
        if (holdsAFolder(folder)) {
            roots.folder = folder;
        } else {
            NimbrelLog::error("SSL_CERT_DIR의 인증서 폴더가 없습니다: " + folder);
        }
    }
    if (roots.found()) {
        roots.source = Source::environment;
        return roots;
    }

    if (!hostPath.empty()) {
        const std::string path(hostPath);
        if (isReadableFile(path)) {
            roots.file = path;
        } else if (isFolder(path)) {
            roots.folder = path;
        } else {
            NimbrelLog::error("호스트 설명의 CA 인증서 경로를 읽을 수 없습니다: " + path);
        }
        if (roots.found()) {
            roots.source = Source::host;
            return roots;
        }
    }

    // The first bundle and the first folder that are there, as a distribution's own libcurl
    // takes its bundle and its folder.
    for (std::string_view standard : kStandardFiles) {
        if (std::string path = root + std::string(standard); isReadableFile(path)) {
            roots.file = std::move(path);
            break;
        }
    }
    for (std::string_view standard : kStandardFolders) {
        if (std::string path = root + std::string(standard); holdsHashedCertificates(path)) {
            roots.folder = std::move(path);
            break;
        }
    }
    if (roots.found()) {
        roots.source = Source::standard;
    }
    return roots;
}

}  // namespace nimbrel
