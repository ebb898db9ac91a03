#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "nimbrel/RunLoop.hpp"

namespace nimbrel::test {

// Names table cases by their position, so that every run (and ctest's discovery) sees the
// same test names; the default would print the case's bytes, pointers included.
struct CaseIndexName {
    template <typename T>
    std::string operator()(const ::testing::TestParamInfo<T>& info) const {
        return "case" + std::to_string(info.index);
    }
};

// A fresh folder under the system's temp dir, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const noexcept { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

// Pumps `loop` on this thread until `condition` holds or `timeout` passes.
bool pumpUntil(RunLoop& loop, const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Waits (without a run loop) until `condition` holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace nimbrel::test
