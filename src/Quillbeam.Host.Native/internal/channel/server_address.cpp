/*
 * Parses server URLs with libcurl's URL API and applies the address policy. Only an explicit https
 * or http scheme is allowed, with no credentials, options, query or fragment. Plain http goes only
 * to loopback or, when the caller opts in, to an IPv4 private-LAN literal. The host rules rest on
 * inet_pton literals, so no host name other than localhost counts as loopback or private.
 */
#include "channel/server_address.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/ascii.h"
#include "core/errors.h"
#include "core/json.h"

namespace qb {

namespace {

// Let unique_ptr release curl's URL handle and the strings curl_url_get allocates.
struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
    void operator()(char* text) const { curl_free(text); }
};
using CurlText = std::unique_ptr<char, CurlTextDeleter>;

// The part, or nothing when the URL does not have it.
CurlText urlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
    char* value = nullptr;
    // curl reports an absent part as an error; that becomes null, which callers read as the part
    // not being present.
    if (curl_url_get(url, part, &value, flags) != CURLUE_OK) return nullptr;
    return CurlText(value);
}

std::string_view withoutBrackets(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

bool hasForbiddenCharacter(std::string_view host) {
    // The explicit length 10 keeps the trailing NUL in the set. An empty host also counts as
    // forbidden.
    return host.empty() || host.find_first_of(std::string_view(" \t\r\n/\\@?#\0", 10)) !=
                              std::string_view::npos;
}

// The IPv4 literal's four bytes, or false for anything that is not a dotted-quad literal.
bool parseIpv4(std::string_view host, uint8_t out[4]) {
    // inet_pton needs a NUL-terminated copy and takes only four dotted decimal parts, so shorthand
    // such as "127.1" fails.
    const std::string text(host);
    return inet_pton(AF_INET, text.c_str(), out) == 1;
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
    host = withoutBrackets(host);
    // localhost is matched case-insensitively, before the character and literal checks.
    if (asciiEqualsIgnoreCase(host, "localhost")) return true;
    if (hasForbiddenCharacter(host)) return false;
    uint8_t v4[4];
    if (parseIpv4(host, v4)) return v4[0] == 127;
    uint8_t v6[16];
    const std::string text(host);
    if (inet_pton(AF_INET6, text.c_str(), v6) != 1) return false;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(v6, kLoopback, 16) == 0) return true;
    // An IPv4-mapped address counts when its first 12 bytes equal the mapped prefix and its
    // embedded address starts with 127, as in ::ffff:127.0.0.2.
    return std::memcmp(v6, kMappedPrefix, 12) == 0 && v6[12] == 127;
}

bool isPrivateLanHost(std::string_view host) {
    if (isLoopbackHost(host)) return true;
    host = withoutBrackets(host);
    if (hasForbiddenCharacter(host)) return false;
    uint8_t v4[4];
    if (!parseIpv4(host, v4)) return false;
    // Masking the second byte with 0xf0 admits 172.16 to 172.31: 31 gives 16, while 32 gives 32.
    return v4[0] == 10 || (v4[0] == 172 && (v4[1] & 0xf0) == 16) || (v4[0] == 192 && v4[1] == 168);
}

std::string urlHost(const std::string& host) {
    // Here a colon can only come from an IPv6 literal, which needs brackets to stay apart from a
    // port.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

ServerAddress parseServerAddress(std::string_view url, bool allowPrivateLanTest) {
    // The 2048 limit counts the URL's units after the UTF-8 to wide conversion.
    if (utf8ToWide(url).size() > 2048) throwInvalidProtocolData();
    std::unique_ptr<CURLU, CurlUrlDeleter> parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    const std::string text(url);
    // CURLU_NON_SUPPORT_SCHEME lets curl accept schemes it has no handler for, so the scheme rule
    // below decides instead of the parser.
    if (curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK) {
        throw std::runtime_error("Invalid server address");
    }
    for (CURLUPart extra : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS,
                            CURLUPART_QUERY, CURLUPART_FRAGMENT}) {
        if (urlPart(parsed.get(), extra)) throwInvalidProtocolData();
    }
    const CurlText scheme = urlPart(parsed.get(), CURLUPART_SCHEME);
    const CurlText hostPart = urlPart(parsed.get(), CURLUPART_HOST);
    ServerAddress address;
    address.allowPrivateLanTest = allowPrivateLanTest;
    address.host = hostPart ? std::string(withoutBrackets(hostPart.get())) : std::string();
    const std::string schemeText = scheme ? scheme.get() : "";
    // https passes for any host. http needs a loopback host, or the opt-in plus a private-LAN
    // literal. Every other or absent scheme gets the HTTP message.
    if (schemeText == "https") {
        address.secure = true;
    } else if (schemeText != "http" ||
               !(isLoopbackHost(address.host) ||
                 (allowPrivateLanTest && isPrivateLanHost(address.host)))) {
        throw std::runtime_error("HTTP requires loopback or explicit private LAN test opt-in");
    }
    if (address.host.empty()) throwInvalidProtocolData();
    // CURLU_DEFAULT_PORT yields the scheme's default, 443 or 80, when the URL names no port. 0 and
    // values above 65535 are refused.
    const CurlText port = urlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const unsigned long portValue = port ? std::strtoul(port.get(), nullptr, 10) : 0;
    if (portValue == 0 || portValue > 65535) throw std::runtime_error("Invalid server address");
    address.port = static_cast<uint16_t>(portValue);
    const CurlText path = urlPart(parsed.get(), CURLUPART_PATH);
    // An absent or empty path becomes "/".
    address.path = path && *path.get() != '\0' ? path.get() : "/";
    return address;
}

}  // namespace qb
