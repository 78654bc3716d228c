// Linked into every test program: direct-path candidates come from the loopback adapter only, so
// that no test offers or probes this machine's own networks however it is run. A test that builds
// its own network namespaces names their adapters itself. Likewise a host in password-less direct
// mode binds its LAN listener to 127.0.0.1 on a free port, never to every address on 52755, and
// a host's network search scans no adapter unless a test names its own namespaces' adapters.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kLoopbackCandidates = [] {
    ::setenv("QUILLBEAM_DIRECT_INTERFACES", "lo", 0);
    ::setenv("QUILLBEAM_DIRECT_LOOPBACK_ONLY", "1", 0);
    ::setenv("QUILLBEAM_DIRECT_PORT", "0", 0);
    ::setenv("QUILLBEAM_SEARCH_INTERFACES", "", 0);
    return true;
}();

}  // namespace
