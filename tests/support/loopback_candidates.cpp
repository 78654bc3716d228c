// Linked into every test program: direct-path candidates come from the loopback adapter only, so
// that no test offers or probes this machine's own networks however it is run. A test that builds
// its own network namespaces names their adapters itself.
#include <cstdlib>

namespace {

[[maybe_unused]] const bool kLoopbackCandidates = [] {
    ::setenv("QUILLBEAM_DIRECT_INTERFACES", "lo", 0);
    return true;
}();

}  // namespace
