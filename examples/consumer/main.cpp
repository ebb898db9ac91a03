// The smallest host: it includes the one public header as C++17, links the library, and uses
// the entry points that need no service.
#include <nimbrel/nimbrel.hpp>

#include <cstdio>

int main() {
    auto& sdk = nimbrel::NimbrelSDK::shared();
    sdk.onDeepLink(
        [](const nimbrel::DeepLinkData& link) { std::printf("%s\n", link.path().c_str()); });

    // Not a link of ours: refused at once, without a line.
    bool started = sdk.handleURL("myapp://settings");

    // An event with and without data (before configure both are refused with an error line).
    sdk.track("consumer_started");
    sdk.track("level_complete", {{{"level", "3"}}});

    nimbrel::DeepLinkData sample("/products/42", {{"ref", "readme"}}, std::string("Ab3"));
    std::printf("consumer (C++, libnimbrel %s): handleURL=%s path=%s\n", NIMBREL_VERSION_STRING,
                started ? "true" : "false", sample.path().c_str());
    return started ? 1 : 0;
}
