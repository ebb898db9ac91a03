#pragma once
// An HTTPS service on 127.0.0.1 whose certificate a certificate authority of its own signed,
// made with the openssl command when the service starts (no key is kept anywhere), and the
// places where a test puts that authority for the library to find. POSIX only: cpp-httplib's
// TLS server (Debian builds it with OpenSSL) and the openssl command.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "support/TestSupport.hpp"

namespace nimbrel::test {

class TlsLoopback {
  public:
    // Answers every POST with 200 and `body`.
    explicit TlsLoopback(std::string body = R"({"shortUrl":"https://n/c/TLS"})") {
        ok_ = makeAuthority("ca") && makeAuthority("other") && signServerCertificate();
        if (!ok_) {
            return;
        }
        server_ = std::make_unique<httplib::SSLServer>(file("server.pem").c_str(),
                                                       file("server.key").c_str());
        server_->Post(".*", [body](const httplib::Request&, httplib::Response& res) {
            res.set_content(body, "application/json");
        });
        port_ = server_->bind_to_any_port("127.0.0.1");
        ok_ = server_->is_valid() && port_ > 0;
        if (ok_) {
            thread_ = std::thread([this] { server_->listen_after_bind(); });
        }
    }
    ~TlsLoopback() {
        if (server_) {
            server_->stop();
        }
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    TlsLoopback(const TlsLoopback&) = delete;
    TlsLoopback& operator=(const TlsLoopback&) = delete;

    bool ok() const noexcept { return ok_; }
    std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }

    // The authority that signed the service's certificate, as a PEM file; "other" is one that
    // did not.
    std::string authority(const std::string& which = "ca") const { return file(which + ".pem"); }

    // Puts the authority at `path` (its folders made as needed).
    void placeAt(const std::filesystem::path& path, const std::string& which = "ca") const {
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(authority(which), path,
                                   std::filesystem::copy_options::overwrite_existing);
    }

    // Puts the authority into `folder` under its hashed name, as c_rehash would.
    void placeHashedIn(const std::filesystem::path& folder, const std::string& which = "ca") const {
        std::filesystem::create_directories(folder);
        placeAt(folder / (which + ".pem"), which);
        run("openssl rehash " + quoted(folder.string()));
    }

  private:
    std::string file(const std::string& name) const { return dir_.file(name); }
    static std::string quoted(const std::string& text) { return "'" + text + "'"; }
    static bool run(const std::string& command) {
        return std::system((command + " > /dev/null 2>&1").c_str()) == 0;
    }

    bool makeAuthority(const std::string& name) const {
        return run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
            "-days 2 -subj /CN=nimbrel-test-" +
            name + " -addext basicConstraints=critical,CA:TRUE " +
            "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " + quoted(file(name + ".key")) +
            " -out " + quoted(file(name + ".pem")));
    }

    bool signServerCertificate() const {
        std::ofstream(file("server.ext")) << "subjectAltName=IP:127.0.0.1\n"
                                          << "basicConstraints=CA:FALSE\n"
                                          << "keyUsage=digitalSignature\n"
                                          << "extendedKeyUsage=serverAuth\n";
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                   "-subj /CN=127.0.0.1 -keyout " +
                   quoted(file("server.key")) + " -out " + quoted(file("server.csr"))) &&
               run("openssl x509 -req -days 2 -in " + quoted(file("server.csr")) + " -CA " +
                   quoted(file("ca.pem")) + " -CAkey " + quoted(file("ca.key")) +
                   " -CAcreateserial -extfile " + quoted(file("server.ext")) + " -out " +
                   quoted(file("server.pem")));
    }

    TempDir dir_;
    bool ok_ = false;
    std::unique_ptr<httplib::SSLServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// A test fixture `Base` with one TlsLoopback for the whole suite, and with neither
// SSL_CERT_FILE nor SSL_CERT_DIR set but by a test (the machine's own values stay out).
template <typename Base>
class WithTlsLoopback : public Base {
  protected:
    static void SetUpTestSuite() { tls_ = new TlsLoopback(); }
    static void TearDownTestSuite() {
        delete tls_;
        tls_ = nullptr;
    }
    void SetUp() override {
        Base::SetUp();
        ASSERT_TRUE(tls_->ok()) << "the TLS service did not start (is openssl installed?)";
        env_.set("SSL_CERT_FILE", nullptr);
        env_.set("SSL_CERT_DIR", nullptr);
    }

    static inline TlsLoopback* tls_ = nullptr;
    ScopedEnv env_;
};

}  // namespace nimbrel::test
