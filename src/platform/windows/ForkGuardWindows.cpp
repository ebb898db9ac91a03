// Windows has no fork: nothing to guard, and the generation stays 0 (platform/ForkGuard.hpp).
#include "platform/ForkGuard.hpp"

namespace nimbrel::ForkGuard {

void install() {}

void holdAcrossFork(std::mutex&, std::condition_variable*) {}

InheritedFiles::InheritedFiles(const std::string&) {}

InheritedFiles::~InheritedFiles() = default;

}  // namespace nimbrel::ForkGuard
