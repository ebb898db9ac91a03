#pragma once

#include <memory>

#include "net/NetworkClient.hpp"
#include "support/LineCapture.hpp"
#include "support/LoopbackService.hpp"
#include "support/LoopbackSuite.hpp"

namespace nimbrel::test {

// One loopback service per suite, and one client of it per test, as the link code is handed.
class LinkServiceFixture : public LoopbackSuite {
  protected:
    void SetUp() override {
        LoopbackSuite::SetUp();
        client_ = LoopbackSuite::client("links-test-key");
    }

    const std::shared_ptr<NetworkClient>& client() const { return client_; }

  private:
    std::shared_ptr<NetworkClient> client_;
};

}  // namespace nimbrel::test
