// The report on Linux: /sys/class/dmi/id, /proc, /etc/os-release and uname, the scheduler's
// affinity and the cgroup CPU quota, statvfs for the drives, getifaddrs and /sys/class/net for the
// adapters, and the platform's display list.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "core/clock.h"
#include "core/json.h"
#include "core/json_writer.h"
#include "files/file_guard.h"
#include "files/listing.h"
#include "sysinfo/system_information.h"

namespace qb::sysinfo {
namespace {

// Strips spaces, tabs, CR and LF from both ends. An empty or all-whitespace input gives an empty
// string, which every caller here treats as "value absent".
std::string trim(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The first 65,536 bytes of a small system file, trimmed; empty when it cannot be read.
std::string readValue(const std::string& path) {
    // A missing or unreadable file gives an empty string here, so callers need no separate
    // existence check.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {};
    // Reads into a buffer sized to the cap, then shrinks it to gcount, the bytes actually read. A
    // longer file is cut at 65,536 bytes without any error.
    std::string content(65536, '\0');
    in.read(content.data(), static_cast<std::streamsize>(content.size()));
    content.resize(static_cast<size_t>(in.gcount()));
    // Text only: a value that is not UTF-8 is dropped rather than failing the report.
    const std::string value = trim(content);
    return isValidUtf8(value) ? value : std::string();
}

// Reads one attribute under /sys/class/dmi/id, e.g. dmi("sys_vendor"). An absent attribute gives
// an empty string through readValue.
std::string dmi(const char* name) {
    return readValue(std::string("/sys/class/dmi/id/") + name);
}

// The value of KEY=value lines (os-release quoting removed).
std::string keyValue(const std::string& path, std::string_view key, char separator) {
    // A file that cannot be opened yields no lines and returns empty. The first line whose trimmed
    // key matches wins, so for /proc/cpuinfo the first processor's entry is reported, and "model
    // name\t: X" still matches because the key is trimmed.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const size_t at = line.find(separator);
        if (at == std::string::npos || trim(line.substr(0, at)) != key)
            continue;
        // Quotes are removed only as a matching pair of the same kind: NAME="Example OS" gives
        // Example OS, while "abc' is kept as it is.
        std::string value = trim(line.substr(at + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return isValidUtf8(value) ? value : std::string();
    }
    return {};
}

// Maps uname's machine string to the report's architecture names. Any "arm"-prefixed value such as
// armv7l becomes Arm, and an unrecognised value is passed through unchanged.
std::string architectureName(const std::string& machine) {
    if (machine == "x86_64")
        return "X64";
    if (machine == "aarch64")
        return "Arm64";
    if (machine == "i686" || machine == "i386")
        return "X86";
    if (machine.rfind("arm", 0) == 0)
        return "Arm";
    return machine;
}

// Starts from the CPUs in the calling thread's affinity mask, or 1 if the mask cannot be read,
// then looks for a cgroup CPU quota.
uint32_t processorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    uint32_t affinity = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        affinity = static_cast<uint32_t>(CPU_COUNT(&set));
    std::optional<int64_t> quota;
    int64_t period = 0;
    // cgroup v2 cpu.max holds "quota period" or "max period". When the file is absent, the empty
    // text fails to parse and the v1 pair of files is tried instead.
    std::istringstream v2(readValue("/sys/fs/cgroup/cpu.max"));
    std::string quotaText;
    if (v2 >> quotaText >> period) {
        if (quotaText != "max")
            quota = std::strtoll(quotaText.c_str(), nullptr, 10);
    } else {
        const std::string v1 = readValue("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
        period =
            std::strtoll(readValue("/sys/fs/cgroup/cpu/cpu.cfs_period_us").c_str(), nullptr, 10);
        // In v1 a quota of -1, like "max" in v2, leaves quota unset, so only the affinity count
        // applies. Example: affinity 8, quota 150000 and period 100000 give 2.
        if (!v1.empty() && v1 != "-1")
            quota = std::strtoll(v1.c_str(), nullptr, 10);
    }
    return logicalProcessorCount(affinity, quota, period);
}

// Lines look like "MemTotal:  16384 kB". strtoull stops at the space, so this returns 16384 × 1024
// bytes, and a missing key gives 0.
uint64_t meminfoBytes(std::string_view key) {
    const std::string value = keyValue("/proc/meminfo", key, ':');
    return std::strtoull(value.c_str(), nullptr, 10) * 1024;
}

// Tries TZ first, then the /etc/localtime symlink, then /etc/timezone, and falls back to "UTC"
// when all of them fail.
std::string timeZone() {
    if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0' && isValidUtf8(tz))
        return std::string(tz[0] == ':' ? tz + 1 : tz);
    char target[4096];
    // readlink does not NUL-terminate, so one byte is held back and the returned length builds the
    // string. A plain file instead of a link fails here and falls through to the next source.
    const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0) {
        const std::string link(target, static_cast<size_t>(n));
        // "zoneinfo/" is nine characters long, so a target of /usr/share/zoneinfo/Europe/Paris
        // yields Europe/Paris. A target without that part is ignored.
        const size_t at = link.find("zoneinfo/");
        if (at != std::string::npos && isValidUtf8(link))
            return link.substr(at + 9);
    }
    const std::string file = readValue("/etc/timezone");
    return file.empty() ? "UTC" : file;
}

// The filesystem type and device number of one mount, looked up by mount point in writeDrives.
struct MountInfo {
    std::string fileSystem;
    std::string device;  // "major:minor"
};

// A mountinfo line has five fixed fields, then optional fields ended by a lone "-", then the
// filesystem type. The device is the third field and the mount point the fifth. When a mount point
// appears twice, the later line replaces the earlier one.
std::map<std::string, MountInfo> mountTable() {
    std::map<std::string, MountInfo> out;
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint, word;
        fields >> id >> parent >> device >> root >> mountPoint;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        out[mountPoint] = {type, device};
    }
    return out;
}

// Writes one entry for each root from files::driveRoots whose statvfs succeeds. Roots that fail
// are left out.
void writeDrives(JsonArrayWriter& drives) {
    const std::map<std::string, MountInfo> mounts = mountTable();
    for (const std::string& root : files::driveRoots()) {
        struct statvfs space {};
        if (::statvfs(root.c_str(), &space) != 0)
            continue;
        std::string fileSystem;
        std::string device;
        // Matches the mount point exactly. Map keys are unique, so at most one entry matches.
        for (const auto& [point, info] : mounts) {
            if (point == root) {
                fileSystem = info.fileSystem;
                device = info.device;
            }
        }
        // Network filesystems are recognised by type name alone and skip the block-device lookup.
        const bool network = fileSystem.rfind("nfs", 0) == 0 || fileSystem == "cifs" ||
                             fileSystem == "smb3" || fileSystem.rfind("fuse.sshfs", 0) == 0;
        std::string driveType = network ? "Network" : "Fixed";
        std::string media = network ? "Network" : "Unknown";
        if (!network && !device.empty()) {
            // For a partition, the removable and queue attributes are found on the parent disk, so
            // each read is retried through "/../".
            const std::string block = "/sys/dev/block/" + device;
            std::string removable = readValue(block + "/removable");
            if (removable.empty())
                removable = readValue(block + "/../removable");
            std::string rotational = readValue(block + "/queue/rotational");
            if (rotational.empty())
                rotational = readValue(block + "/../queue/rotational");
            // Removable takes precedence over rotational. Unreadable flags leave the entry as
            // Fixed and Unknown.
            if (removable == "1") {
                driveType = "Removable";
                media = "Removable";
            } else if (rotational == "1") {
                media = "HDD";
            } else if (rotational == "0") {
                media = "SSD";
            }
        }
        // Sizes multiply block counts by the fragment size in 64 bits. Free space uses f_bavail,
        // the blocks available to unprivileged users.
        drives.object(
            JsonWriter()
                .str("Name", root)
                .str("Label", "")
                .str("FileSystem", isValidUtf8(fileSystem) ? fileSystem : "")
                .str("DriveType", driveType)
                .str("MediaType", media)
                .num("TotalBytes", static_cast<int64_t>(uint64_t{space.f_blocks} * space.f_frsize))
                .num("FreeBytes", static_cast<int64_t>(uint64_t{space.f_bavail} * space.f_frsize)));
    }
}

// Gathers everything getifaddrs reports for one interface name, because each address family
// arrives as a separate entry.
struct Adapter {
    std::string name;
    std::string mac;
    bool ipv4 = false;
    bool ipv6 = false;
    std::vector<std::string> addresses;
    std::vector<std::string> gateways;
};

uint32_t prefixLength(const sockaddr* mask) {
    if (mask == nullptr)
        return 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes =
            reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const uint8_t*>(
            &reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
        size = 16;
    }
    uint32_t bits = 0;
    for (size_t i = 0; i < size; ++i)
        bits += static_cast<uint32_t>(__builtin_popcount(bytes[i]));
    return bits;
}

std::string addressText(const sockaddr* address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        if ((ntohl(in->sin_addr.s_addr) >> 24) == 127)
            return {};
        inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr))
            return {};
        inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    }
    return text;
}

// IPv4 default gateways by interface, from the kernel's route table.
std::map<std::string, std::vector<std::string>> gateways() {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in("/proc/net/route");
    std::string line;
    // Discards the header line before reading routes.
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway;
        fields >> name >> destination >> gateway;
        // Only a default route (destination zero) with a non-zero gateway counts. The hex gateway
        // field is stored into s_addr without byte swapping before it is formatted.
        if (destination != "00000000" || gateway == "00000000")
            continue;
        in_addr address{};
        address.s_addr = static_cast<in_addr_t>(std::strtoul(gateway.c_str(), nullptr, 16));
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &address, text, sizeof text);
        out[name].push_back(text);
    }
    return out;
}

// Collects the address from every "nameserver" line, in file order. writeAdapters attaches this
// same list to each adapter.
std::vector<std::string> dnsServers() {
    std::vector<std::string> out;
    std::ifstream in("/etc/resolv.conf");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string key, value;
        if (fields >> key >> value && key == "nameserver" && isValidUtf8(value))
            out.push_back(value);
    }
    return out;
}

// Returns a type number for interfaceTypeName. A wireless directory gives 71 (Wireless80211), /sys
// type 1 gives 6 (Ethernet), 512 gives 23 (Ppp), 768, 769, 776 and 65534 give 131 (Tunnel), and
// anything else gives 1 (Unknown).
uint32_t adapterType(const std::string& name) {
    struct stat info {};
    if (::stat(("/sys/class/net/" + name + "/wireless").c_str(), &info) == 0)
        return 71;
    const std::string type = readValue("/sys/class/net/" + name + "/type");
    if (type == "1")
        return 6;
    if (type == "512")
        return 23;
    if (type == "768" || type == "769" || type == "776" || type == "65534")
        return 131;
    return 1;
}

// Reports DHCP as on when any one of three lease or pid files exists. The first check needs the
// interface index, and an unreadable index skips it.
bool dhcpLease(const std::string& name) {
    const std::string index = readValue("/sys/class/net/" + name + "/ifindex");
    struct stat info {};
    return (!index.empty() && ::stat(("/run/systemd/netif/leases/" + index).c_str(), &info) == 0) ||
           ::stat(("/var/lib/dhcp/dhclient." + name + ".leases").c_str(), &info) == 0 ||
           ::stat(("/run/dhclient." + name + ".pid").c_str(), &info) == 0;
}

void writeAdapters(JsonArrayWriter& out) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;  // no adapters rather than no report
    std::map<std::string, Adapter> adapters;
    for (const ifaddrs* item = list; item != nullptr; item = item->ifa_next) {
        // Interfaces that are down, loopback, unnamed or not valid UTF-8 are left out entirely.
        if (item->ifa_name == nullptr || (item->ifa_flags & IFF_UP) == 0 ||
            (item->ifa_flags & IFF_LOOPBACK) != 0 || !isValidUtf8(item->ifa_name))
            continue;
        // The map entry is created before the address check, so an up interface with no address is
        // still listed.
        Adapter& adapter = adapters[item->ifa_name];
        adapter.name = item->ifa_name;
        if (item->ifa_addr == nullptr)
            continue;
        const int family = item->ifa_addr->sa_family;
        if (family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(item->ifa_addr);
            std::string mac;
            // Formats up to eight hardware-address bytes as upper-case hex joined by '-', so six
            // bytes give 00-1A-2B-3C-4D-5E.
            for (int i = 0; i < link->sll_halen && i < 8; ++i) {
                char part[4];
                std::snprintf(part, sizeof part, i == 0 ? "%02X" : "-%02X", link->sll_addr[i]);
                mac += part;
            }
            adapter.mac = mac;
        } else if (family == AF_INET || family == AF_INET6) {
            (family == AF_INET ? adapter.ipv4 : adapter.ipv6) = true;
            const std::string text = addressText(item->ifa_addr);
            if (!text.empty())
                adapter.addresses.push_back(text + "/" +
                                            std::to_string(prefixLength(item->ifa_netmask)));
        }
    }
    ::freeifaddrs(list);

    // Every name has already been copied into an Adapter string, so the getifaddrs list can be
    // freed before routes and DNS are read.
    const auto routes = gateways();
    const std::vector<std::string> dns = dnsServers();
    std::vector<Adapter> sorted;
    for (auto& [name, adapter] : adapters) {
        if (const auto found = routes.find(name); found != routes.end())
            adapter.gateways = found->second;
        sorted.push_back(std::move(adapter));
    }
    files::NameOrder order;
    // The map iterates in byte order, so adapters are re-sorted with files::NameOrder on their
    // wide-character names.
    std::sort(sorted.begin(), sorted.end(), [&](const Adapter& a, const Adapter& b) {
        return order.compare(utf8ToWide(a.name), utf8ToWide(b.name)) < 0;
    });
    for (const Adapter& adapter : sorted) {
        const std::string speed = readValue("/sys/class/net/" + adapter.name + "/speed");
        const long long megabits = std::strtoll(speed.c_str(), nullptr, 10);
        // Speed is read in megabits per second. Non-positive or unreadable values give 0, and the
        // upper bound keeps megabits × 1,000,000 within int64_t (9,223,372,036,854 × 10^6 still
        // fits).
        const int64_t bits = megabits > 0 && megabits < 9223372036854LL ? megabits * 1'000'000 : 0;
        JsonWriter entry;
        entry.str("Name", adapter.name)
            .str("Description", adapter.name)
            .str("InterfaceType", interfaceTypeName(adapterType(adapter.name)))
            .str("Status", "Up")
            .num("SpeedBitsPerSecond", bits)
            .str("MacAddress", adapter.mac);
        // DhcpEnabled is null for an interface with no address of either family. Status is always
        // Up because down interfaces were filtered out.
        if (!adapter.ipv4 && !adapter.ipv6)
            entry.null("DhcpEnabled");
        else
            entry.flag("DhcpEnabled", dhcpLease(adapter.name));
        entry.strings("Addresses", adapter.addresses)
            .strings("Gateways", adapter.gateways)
            .strings("DnsServers", dns);
        out.object(entry);
    }
}

// An empty lister, or one that throws, leaves the array empty instead of failing the report.
// BitsPerPixel is always 32.
void writeDisplays(JsonArrayWriter& out, const DisplayLister& lister) {
    std::vector<DisplayTarget> displays;
    try {
        if (lister)
            displays = lister();
    } catch (const std::exception&) {
        return;
    }
    for (const DisplayTarget& display : displays) {
        out.object(JsonWriter()
                       .str("DeviceName", isValidUtf8(display.name) ? display.name : "")
                       .num("Width", display.rect.width())
                       .num("Height", display.rect.height())
                       .num("BitsPerPixel", 32)
                       .flag("Primary", display.primary));
    }
}

}  // namespace

std::string collectSystemInformation(const DisplayLister& displays) {
    utsname names{};
    // A uname failure throws. The sources below fall back to empty strings or zeros.
    if (::uname(&names) != 0)
        throwInvalidProtocolData();
    std::string userName;
    // Prefers the passwd entry of the effective user, then the USER variable. USERDOMAIN is cut to
    // 256 characters.
    if (const passwd* user = ::getpwuid(::geteuid()); user != nullptr && user->pw_name != nullptr)
        userName = user->pw_name;
    else if (const char* env = std::getenv("USER"))
        userName = env;
    std::string domain;
    if (const char* env = std::getenv("USERDOMAIN"))
        domain = std::string(env).substr(0, 256);
    std::string osName = keyValue("/etc/os-release", "PRETTY_NAME", '=');
    if (osName.empty())
        osName = names.sysname;
    // Falls back to the "Hardware" key when no "model name" line exists.
    std::string processor = keyValue("/proc/cpuinfo", "model name", ':');
    if (processor.empty())
        processor = keyValue("/proc/cpuinfo", "Hardware", ':');
    // The first number in /proc/uptime is seconds with a fraction. It is scaled to milliseconds
    // for formatUptime, and an unparsable file leaves 0.
    std::istringstream uptimeText(readValue("/proc/uptime"));
    double uptimeSeconds = 0;
    uptimeText >> uptimeSeconds;
    // Raw system strings pass through this lambda, so invalid UTF-8 becomes an empty string.
    const auto valid = [](std::string text) { return isValidUtf8(text) ? text : std::string(); };

    // The three arrays are filled first because the chained writer below takes finished arrays.
    JsonArrayWriter drives;
    writeDrives(drives);
    JsonArrayWriter adapters;
    writeAdapters(adapters);
    JsonArrayWriter displayList;
    writeDisplays(displayList, displays);
    return JsonWriter()
        .str("CollectedUtc", files::timestampText(unixMillisNow() * 1'000'000))
        .str("ComputerName", valid(names.nodename))
        .str("UserName", valid(userName))
        .str("UserDomain", valid(domain))
        .str("OperatingSystem", osName)
        .str("OperatingSystemVersion", valid(std::string(names.sysname) + " " + names.release))
        .str("OperatingSystemArchitecture", architectureName(names.machine))
        .str("ProcessArchitecture", architectureName(names.machine))
        .str("Manufacturer", dmi("sys_vendor"))
        .str("Model", dmi("product_name"))
        .str("Baseboard", joinValues(dmi("board_vendor"), dmi("board_name")))
        .str("Bios", joinValues(dmi("bios_vendor"), dmi("bios_version")))
        .str("Processor", processor)
        .num("LogicalProcessorCount", processorCount())
        .object("Memory",
                JsonWriter()
                    .num("TotalBytes", static_cast<int64_t>(meminfoBytes("MemTotal")))
                    .num("AvailableBytes", static_cast<int64_t>(meminfoBytes("MemAvailable"))))
        .str("Uptime", formatUptime(static_cast<uint64_t>(uptimeSeconds * 1000)))
        .str("TimeZone", valid(timeZone()))
        .array("Drives", drives)
        .array("NetworkAdapters", adapters)
        .array("Displays", displayList)
        .done();
}

}  // namespace qb::sysinfo
