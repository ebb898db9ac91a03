#include "platform/InstanceChannel.hpp"

#ifdef _WIN32

#include "platform/NimbrelLog.hpp"

// The Windows form (a named pipe that only the current user can open) is not built yet: a
// process asked to be the running instance says so once and carries on alone, and a forward
// finds no running instance, so every launch handles its own link.
namespace nimbrel::instance_channel {

std::string addressFor(const std::string& storePath) {
    return storePath + ".instance";
}

std::unique_ptr<Listener> listen(const std::string&, URLHandler) {
    NimbrelLog::error("이 플랫폼에서는 단일 인스턴스 채널을 아직 지원하지 않습니다");
    return nullptr;
}

bool forward(const std::string&, std::string_view, std::chrono::milliseconds) {
    return false;
}

}  // namespace nimbrel::instance_channel

#endif
