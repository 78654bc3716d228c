// Links the portable libraries alone (qb_runtime and below, with the synthetic platform) and runs
// a session's screen service on the synthetic platform until its first frame is sent. Fails when
// an X11 library is loaded into the process: nothing portable may depend on one.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "core/bytes.h"
#include "platform/synthetic_platform.h"
#include "runtime/screen_service.h"
#include "screen/screen_packets.h"

namespace {

bool x11Loaded() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libX11") != std::string::npos || line.find("libXext") != std::string::npos)
            return true;
    }
    return false;
}

}  // namespace

int main() {
    if (x11Loaded()) {
        std::fprintf(stderr, "an X11 library is loaded\n");
        return 1;
    }
    qb::SyntheticPlatform platform;
    qb::ScreenServiceOptions options;
    options.platform = &platform;
    options.stopRequested = [] { return false; };
    bool frameSent = false;
    qb::ScreenService service(std::move(options), [&](qb::ByteView packet) {
        frameSent = frameSent || (packet.size() > 5 && qb::asText(packet.first(4)) == "QBS4" &&
                                  packet[5] != static_cast<uint8_t>(qb::FrameType::kCursor));
        return true;
    });
    service.start(/*relay=*/true);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!frameSent && std::chrono::steady_clock::now() < until) {
        service.pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    service.stop();
    if (!frameSent) {
        std::fprintf(stderr, "no frame on the synthetic platform\n");
        return 1;
    }
    return 0;
}
