/*
 * Describes a firewall rule for one executable and ties the rule's lifetime to a
 * FirewallRuleLease. create builds the spec with firewallSpec and calls the apply function to
 * remove the rule and then add it. The destructor calls apply again to remove it. Failures of
 * apply are caught, so neither creating nor destroying a lease throws. executablePath reads the
 * running program's path from /proc/self/exe.
 */
#include "direct/firewall_lease.h"

#include <unistd.h>

#include <stdexcept>

#include "core/errors.h"
#include "crypto/crypto.h"

namespace qb {

NativeFirewallSpec firewallSpec(const std::string& applicationPath, uint32_t port) {
    if (applicationPath.empty() || applicationPath.size() > 32767 || port < 1 || port > 65535)
        throwInvalidProtocolData();
    // The path's bytes as UTF-16LE code units, letters lower-cased. Bytes above 0x7F are taken one
    // unit each: the name only has to be stable for one path, not readable.
    Bytes utf16;
    // Each input byte becomes two, so a 32,767-byte path needs 65,534.
    utf16.reserve(applicationPath.size() * 2);
    for (const char c : applicationPath) {
        uint8_t unit = static_cast<uint8_t>(c);
        if (unit >= 'A' && unit <= 'Z')
            unit = static_cast<uint8_t>(unit - 'A' + 'a');
        utf16.push_back(unit);
        // Low byte first, then a zero high byte. For example, 'Q' becomes 0x71 0x00.
        utf16.push_back(0);
    }
    NativeFirewallSpec spec;
    spec.name = "Quillbeam Native Direct LAN ";
    // Only the first 16 hex digits, 64 bits of the digest, are kept.
    spec.name += hexUpper(sha256(utf16)).substr(0, 16);
    spec.applicationPath = applicationPath;
    spec.localPorts = std::to_string(port);
    return spec;
}

FirewallApply defaultFirewallApply() {
    return [](const NativeFirewallSpec&, bool) {};
}

std::string executablePath() {
    std::string path(32768, '\0');
    const ssize_t size = ::readlink("/proc/self/exe", path.data(), path.size());
    // readlink adds no terminating null and cuts a long path off silently. A result that fills the
    // whole buffer may be cut off, so it is refused.
    if (size <= 0 || static_cast<size_t>(size) >= path.size())
        throw std::runtime_error("Executable path unavailable");
    path.resize(static_cast<size_t>(size));
    return path;
}

std::unique_ptr<FirewallRuleLease> FirewallRuleLease::create(uint32_t port, bool loopbackOnly,
                                                             FirewallApply apply,
                                                             const std::string& applicationPath) {
    // An empty apply function also gives no lease, and nothing is built.
    if (port != kDirectListenerPort || loopbackOnly || !apply)
        return nullptr;
    try {
        NativeFirewallSpec spec = firewallSpec(applicationPath, port);
        try {
            // Catching here matters because removing a rule that does not exist may throw.
            apply(spec, false);  // a rule left behind by an earlier run
        } catch (const std::exception&) {
        }
        apply(spec, true);
        // The constructor is private, so make_unique cannot reach it; the pointer is built with
        // new.
        return std::unique_ptr<FirewallRuleLease>(
            new FirewallRuleLease(std::move(spec), std::move(apply)));
    } catch (const std::exception&) {
        return nullptr;
    }
}

FirewallRuleLease::~FirewallRuleLease() {
    try {
        // The catch keeps the destructor from throwing when the removal fails.
        apply_(spec_, false);
    } catch (const std::exception&) {
    }
}

}  // namespace qb
