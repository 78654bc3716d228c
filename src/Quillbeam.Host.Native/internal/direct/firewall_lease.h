// The temporary inbound firewall rule that lets viewers on the local network reach the direct
// listener on its standard port. The lease removes a stale rule of the same name, adds the rule,
// and removes it again when it goes away. Changing the firewall is the apply function's business:
// the platform's default does nothing, since the host never changes a firewall without an
// administrator; the rule's fields describe what the host would ask for.
//
// Threading: a lease belongs to the listener that created it; apply functions run on the calling
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace qb {

inline constexpr uint16_t kDirectListenerPort = 52755;

struct NativeFirewallSpec {
    std::string name;             // "Quillbeam Native Direct LAN " + 16 hex digits
    std::string applicationPath;  // the host's executable
    std::string description = "Temporäre direkte Lumenoria-LAN-Verbindungen";
    std::string localPorts;  // the port in decimal
    uint32_t protocol = 6;   // TCP
    uint32_t profiles = 3;   // domain and private
    uint32_t direction = 1;  // inbound
    uint32_t action = 1;     // allow
    bool edgeTraversal = false;
    bool enabled = true;
};

// Adds (`add` true) or removes the rule; throws on failure.
using FirewallApply = std::function<void(const NativeFirewallSpec& spec, bool add)>;

// The rule for `applicationPath` (1 to 32,767 bytes) and `port` (1 to 65,535), else "Invalid
// protocol data". The name carries the first 16 upper-case hex digits of the SHA-256 of the path
// lower-cased (ASCII letters) and encoded as UTF-16LE, so one executable always gets one name.
NativeFirewallSpec firewallSpec(const std::string& applicationPath, uint32_t port);

// The platform's apply function: on Linux it changes nothing.
FirewallApply defaultFirewallApply();

// The running program's own path ("Executable path unavailable" when it cannot be read or is
// 32,768 bytes or longer).
std::string executablePath();

class FirewallRuleLease {
public:
    // Only for port 52755 on a listener that is not loopback-only (otherwise nothing). Removes a
    // stale rule (a failure there is ignored) and adds the rule; any failure of the add, or of
    // reading the executable path, gives no lease. Never throws.
    static std::unique_ptr<FirewallRuleLease> create(uint32_t port, bool loopbackOnly,
                                                     FirewallApply apply,
                                                     const std::string& applicationPath);
    // Removes the rule; a failure is ignored.
    ~FirewallRuleLease();
    FirewallRuleLease(const FirewallRuleLease&) = delete;
    FirewallRuleLease& operator=(const FirewallRuleLease&) = delete;

    const NativeFirewallSpec& spec() const { return spec_; }

private:
    FirewallRuleLease(NativeFirewallSpec spec, FirewallApply apply)
        : spec_(std::move(spec)), apply_(std::move(apply)) {}

    NativeFirewallSpec spec_;
    FirewallApply apply_;
};

}  // namespace qb
