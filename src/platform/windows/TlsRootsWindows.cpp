// Where the certificate authorities are on Windows (platform/TlsRoots.hpp): nowhere to look,
// Schannel checks against the system's store.
#include "platform/TlsRoots.hpp"

namespace nimbrel {

// Schannel checks against the system's store, which Windows keeps up to date itself.
TlsRoots TlsRoots::find(std::string_view, const std::string&) {
    TlsRoots roots;
    roots.source = Source::system;
    return roots;
}

}  // namespace nimbrel
