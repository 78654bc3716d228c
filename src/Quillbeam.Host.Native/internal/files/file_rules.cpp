// The guard's rules that never touch the disk.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "core/json.h"
#include "files/file_guard.h"

namespace qb::files {
namespace {

[[noreturn]] void fail(const char* text) {
    throw std::runtime_error(text);
}

// Expects a stem already lowercased and stripped of trailing spaces. Besides the six fixed names,
// a four-unit stem counts when it is "com" or "lpt" followed by a digit 1 to 9 or a superscript
// one, two or three. So "com1" and "lpt²" are reserved, while "com0", "com10" and "lpt" are not.
bool reservedStem(std::u16string_view stem) {
    static constexpr std::u16string_view kNames[] = {u"con", u"prn",    u"aux",
                                                     u"nul", u"conin$", u"conout$"};
    for (const std::u16string_view name : kNames) {
        if (stem == name)
            return true;
    }
    if (stem.size() != 4)
        return false;
    const std::u16string_view prefix = stem.substr(0, 3);
    if (prefix != u"com" && prefix != u"lpt")
        return false;
    const char16_t last = stem[3];
    return (last >= u'1' && last <= u'9') || last == u'\u00B9' || last == u'\u00B2' ||
           last == u'\u00B3';
}

}  // namespace

// Normalizes the path by its text alone, without touching the disk, so links are not resolved
// here. Empty and "." components are dropped, and ".." removes the previous component or is
// ignored at the root. For example, "/a//./b/../c" becomes "/a/c" and "/.." becomes "/".
std::string localAbsolutePath(std::string_view utf8) {
    if (utf8.empty() || utf8.front() != '/')
        fail(kAbsolutePathRequired);
    if (utf8.find('\0') != std::string_view::npos || !isValidUtf8(utf8))
        fail(kInvalidLocalPath);
    std::vector<std::string_view> parts;
    size_t pos = 0;
    while (pos < utf8.size()) {
        const size_t end = std::min(utf8.find('/', pos), utf8.size());
        const std::string_view part = utf8.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    if (parts.empty())
        return std::string(1, '/');
    // Each kept component contributes one slash plus its bytes, so `size` is exactly the length of
    // the result. For "/a/c" that is 2 + 2 = 4. The limit is therefore checked before anything is
    // built.
    size_t size = 0;
    for (const std::string_view part : parts)
        size += 1 + part.size();
    if (size > kMaxLocalPathBytes)
        fail(kInvalidLocalPath);
    std::string out;
    out.reserve(size);
    for (const std::string_view part : parts) {
        out.push_back('/');
        out.append(part);
    }
    return out;
}

// The rules are applied to UTF-16 code units, so the 255 limit counts units, not bytes. A name
// that fails to convert is reported as kInvalidFileName, not as the converter's own error.
void checkFileName(std::string_view name) {
    std::u16string wide;
    try {
        wide = utf8ToWide(name);
    } catch (const std::exception&) {
        fail(kInvalidFileName);
    }
    if (wide.empty() || wide.size() > 255 || wide == u"." || wide == u"..")
        fail(kInvalidFileName);
    if (wide.back() == u'.' || wide.back() == u' ')
        fail(kInvalidFileName);
    for (const char16_t unit : wide) {
        if (unit < 32 || std::u16string_view(u"<>:\"/\\|?*").find(unit) != std::u16string::npos)
            fail(kInvalidFileName);
    }
    // The stem runs up to the first dot, so "CON.tar.gz" yields "con". After trailing spaces are
    // trimmed, "nul .txt" yields "nul". Both are then refused as reserved.
    std::u16string stem = wide.substr(0, wide.find(u'.'));
    for (char16_t& unit : stem) {
        if (unit >= u'A' && unit <= u'Z')
            unit = static_cast<char16_t>(unit - u'A' + u'a');
    }
    while (!stem.empty() && stem.back() == u' ')
        stem.pop_back();
    if (reservedStem(stem))
        fail(kReservedFileName);
}

// "/a/b" gives "/a". Both "/a" and a name without any slash give "/".
std::string parentPath(std::string_view path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

std::string fileNamePart(std::string_view path) {
    const size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinPath(std::string_view folder, std::string_view name) {
    std::string out(folder);
    if (out.empty() || out.back() != '/')
        out.push_back('/');
    out.append(name);
    return out;
}

// The reserve is the larger of 2 GiB and a tenth of the volume. With a 100 GiB volume and 15 GiB
// available, a 6 GiB request fails because 9 GiB would remain, below the 10 GiB reserve. Testing
// `available >= needed` first keeps the unsigned subtraction from wrapping.
bool freeSpaceAllows(uint64_t available, uint64_t total, uint64_t needed) noexcept {
    const uint64_t reserve = std::max<uint64_t>(uint64_t{2147483648}, total / 10);
    return available >= needed && available - needed >= reserve;
}

// The number goes before the last dot: ("report.pdf", 2) gives "report (2).pdf" and ("a.tar.gz",
// 1) gives "a.tar (1).gz". A name whose only dot is the first character is treated as having no
// extension, so ".hidden" gives ".hidden (2)".
std::string numberedName(std::string_view name, uint32_t n) {
    size_t dot = name.rfind('.');
    if (dot == 0)
        dot = std::string_view::npos;
    const std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    const std::string_view extension =
        dot == std::string_view::npos ? std::string_view() : name.substr(dot);
    std::string out(stem);
    out.append(" (").append(std::to_string(n)).append(")").append(extension);
    return out;
}

// Splits the time with floor semantics, so negative times fall into the earlier second. For
// example, -1 ns becomes second -1 with 999999999 ns and prints "1969-12-31T23:59:59.999+00:00".
// Milliseconds are truncated, and years outside 1601 to 30827 are rejected as protocol errors.
std::string timestampText(int64_t unixNanos) {
    int64_t seconds = unixNanos / 1'000'000'000;
    int64_t nanos = unixNanos % 1'000'000'000;
    if (nanos < 0) {
        nanos += 1'000'000'000;
        --seconds;
    }
    const time_t t = static_cast<time_t>(seconds);
    std::tm utc{};
    if (gmtime_r(&t, &utc) == nullptr || utc.tm_year + 1900 < 1601 || utc.tm_year + 1900 > 30827)
        throwInvalidProtocolData();
    char out[40];
    std::snprintf(out, sizeof out, "%04u-%02u-%02uT%02u:%02u:%02u.%03u+00:00",
                  static_cast<unsigned>(utc.tm_year + 1900), static_cast<unsigned>(utc.tm_mon + 1),
                  static_cast<unsigned>(utc.tm_mday), static_cast<unsigned>(utc.tm_hour),
                  static_cast<unsigned>(utc.tm_min), static_cast<unsigned>(utc.tm_sec),
                  static_cast<unsigned>(nanos / 1'000'000));
    return out;
}

}  // namespace qb::files
