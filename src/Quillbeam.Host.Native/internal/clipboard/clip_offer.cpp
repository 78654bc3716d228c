/*
 * Builds, checks and converts clipboard file offers. buildOffer walks local paths into an offer
 * whose entries list each folder before its contents, with backslash-joined relative names;
 * parseOffer reads one from JSON and validateOffer enforces the rules both sides share: canonical
 * id, entry and size limits, valid names, case-insensitive uniqueness and parents listed earlier
 * as folders. serializeOffer writes the JSON back under a size cap. parseFileList and uriList
 * convert between "file:" URI lists and local paths, with fileUri percent-encoding every byte
 * outside a small unreserved set.
 */
#include "clipboard/clip_offer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unicode/ustring.h>

#include <memory>
#include <set>

#include "core/ascii.h"
#include "core/errors.h"
#include "core/guid.h"
#include "core/json_writer.h"
#include "files/file_guard.h"

namespace qb::clipboard {
namespace {

// Counts UTF-16 units, the unit all name and path limits use; text that fails to convert becomes a
// protocol error.
size_t utf16Units(std::string_view utf8) {
    try {
        return utf8ToWide(utf8).size();
    } catch (const std::exception&) {
        throwInvalidProtocolData();
    }
}

// The lower-case form of a name under the root locale's full case mapping, for the uniqueness
// rule.
std::u16string lowerCase(std::string_view utf8) {
    const std::u16string wide = utf8ToWide(utf8);
    // A first guess with 16 spare units; full case mapping can lengthen text, so it may still be
    // too small.
    std::u16string out(wide.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t length =
            u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                         reinterpret_cast<const UChar*>(wide.data()),
                         static_cast<int32_t>(wide.size()), "", &status);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            // On overflow ICU reports the needed length, so the retry gets exactly that; an exact
            // fit leaves no terminator, which ICU reports only as a warning, not a failure.
            out.assign(static_cast<size_t>(length), u'\0');
            continue;
        }
        if (U_FAILURE(status))
            throwInvalidProtocolData();
        out.resize(static_cast<size_t>(length));
        return out;
    }
    throwInvalidProtocolData();
}

// Names are relative paths with '\' as separator, e.g. "docs\a.txt" splits into "docs" and
// "a.txt", each of which must pass files::checkFileName; '/' is refused outright and the unit
// limit covers the whole name.
void checkName(std::string_view name) {
    const size_t units = utf16Units(name);
    if (units == 0 || units > kMaxEntryNameUnits || name.find('/') != std::string_view::npos)
        throwInvalidProtocolData();
    size_t pos = 0;
    while (true) {
        const size_t end = name.find('\\', pos);
        const std::string_view part = name.substr(pos, end - pos);
        try {
            files::checkFileName(part);
        } catch (const std::exception&) {
            throwInvalidProtocolData();
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
}

// Negative JSON integers are refused before the cast, which would otherwise wrap them to huge
// unsigned values.
uint64_t nonNegative(const Json& value) {
    const int64_t number = integer(value);
    if (number < 0)
        throwInvalidProtocolData();
    return static_cast<uint64_t>(number);
}

struct OfferBuilder {
    const std::atomic<bool>& stopping;
    ClipOffer offer;

    void add(const std::string& path, const std::string& name) {
        // Checked on every entry, so a stop request or the entry limit aborts the whole walk;
        // since each call adds one entry, the limit also bounds recursion.
        if (stopping.load() || offer.entries.size() >= kMaxOfferEntries)
            throwInvalidProtocolData();
        files::refuseLinks(path);
        struct stat info {};
        // lstat does not follow links, and anything other than a folder or regular file (device,
        // socket, link) refuses the offer.
        if (::lstat(path.c_str(), &info) != 0 || !(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode)))
            throwInvalidProtocolData();
        ClipEntry entry;
        entry.name = name;
        entry.directory = S_ISDIR(info.st_mode);
        entry.length = entry.directory ? 0 : static_cast<uint64_t>(info.st_size);
        // Seconds and nanoseconds are combined into Unix nanoseconds before conversion to ticks.
        entry.lastWriteUtcTicks = ticksFromUnixNanos(
            static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec);
        entry.localPath = path;
        // The folder is added before its children, which validateOffer needs: each child's parent
        // must already be a known folder.
        offer.entries.push_back(std::move(entry));
        if (!S_ISDIR(info.st_mode))
            return;
        const std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(path.c_str()), ::closedir);
        if (!folder)
            throwInvalidProtocolData();
        while (const dirent* child = ::readdir(folder.get())) {
            const std::string_view childName = child->d_name;
            if (childName == "." || childName == "..")
                continue;
            std::string childEntryName = name;
            childEntryName += '\\';
            childEntryName += childName;
            add(files::joinPath(path, childName), childEntryName);
        }
    }
};

// '/' stays literal so path separators survive in URIs; every other byte outside this set is
// percent-encoded.
bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The path of a "file:" URI: "file:///p", "file://localhost/p" or "file:/p", percent-decoded.
std::string uriPath(std::string_view uri) {
    constexpr std::string_view kScheme = "file:";
    if (asciiLowercase(uri.substr(0, kScheme.size())) != kScheme)
        throw std::runtime_error(files::kAbsolutePathRequired);
    std::string_view rest = uri.substr(kScheme.size());
    // An authority is accepted only when empty or "localhost"; with no slash after it the path is
    // empty.
    if (rest.substr(0, 2) == "//") {
        rest.remove_prefix(2);
        const size_t slash = rest.find('/');
        const std::string_view host = rest.substr(0, slash);
        if (!host.empty() && host != "localhost")
            throw std::runtime_error(files::kAbsolutePathRequired);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::string path;
    for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        const int high = i + 2 < rest.size() ? hexValue(rest[i + 1]) : -1;
        const int low = i + 2 < rest.size() ? hexValue(rest[i + 2]) : -1;
        if (high < 0 || low < 0)
            throw std::runtime_error(files::kInvalidLocalPath);
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return path;
}

}  // namespace

// Converts to 100 ns ticks; e.g. -1 ns gives 0 - 1 = -1 tick rather than 0, while -100 ns divides
// exactly to -1 with no adjustment.
int64_t ticksFromUnixNanos(int64_t unixNanos) {
    // Floor division keeps times before 1970 on the right tick.
    const int64_t ticks = unixNanos / 100 - (unixNanos % 100 < 0 ? 1 : 0);
    return ticks + kUnixEpochTicks;
}

void validateOffer(const ClipOffer& offer) {
    // Parsing and reformatting must reproduce the id exactly, so only its canonical 36-character
    // form passes.
    if (offer.id.size() != 36 || guidText(guidBytes(offer.id)) != offer.id)
        throwInvalidProtocolData();
    if (offer.entries.empty() || offer.entries.size() > kMaxOfferEntries)
        throwInvalidProtocolData();
    std::set<std::u16string> seen;
    std::set<std::u16string> folders;
    uint64_t total = 0;
    for (const ClipEntry& entry : offer.entries) {
        checkName(entry.name);
        const std::u16string lower = lowerCase(entry.name);
        // Compared in lower case, so "A.txt" and "a.txt" count as duplicates.
        if (!seen.insert(lower).second)
            throwInvalidProtocolData();
        const size_t slash = entry.name.rfind('\\');
        // A nested name needs its parent among earlier directory entries, matched in lower case.
        if (slash != std::string::npos &&
            folders.count(lowerCase(entry.name.substr(0, slash))) == 0)
            throwInvalidProtocolData();
        if (entry.directory)
            folders.insert(lower);
        if (entry.lastWriteUtcTicks < kMinLastWriteTicks ||
            entry.lastWriteUtcTicks > kMaxLastWriteTicks)
            throwInvalidProtocolData();
        if (entry.length > kMaxOfferFileLength || (entry.directory && entry.length != 0))
            throwInvalidProtocolData();
        // The running total is checked after each entry, so the offer is refused as soon as it
        // passes the limit.
        total += entry.length;
        if (total > kMaxOfferTotalLength)
            throwInvalidProtocolData();
    }
}

ClipOffer parseOffer(const Json& payload) {
    if (payload.kind != JsonKind::Object)
        throwInvalidProtocolData();
    ClipOffer offer;
    // The id is reformatted after parsing; validateOffer then requires the result to match, so ids
    // arrive in canonical text.
    offer.id = guidText(guidBytes(text(member(payload, "Id"), 64)));
    const Json& entries = member(payload, "Entries");
    // Counting before reserve keeps an oversized array from driving the allocation.
    if (entries.kind != JsonKind::Array || entries.items.size() > kMaxOfferEntries)
        throwInvalidProtocolData();
    offer.entries.reserve(entries.items.size());
    for (const Json& item : entries.items) {
        ClipEntry entry;
        entry.name = text(member(item, "Name"), kMaxOfferJsonBytes);
        entry.directory = boolean(member(item, "Directory"));
        entry.length = nonNegative(member(item, "Length"));
        entry.lastWriteUtcTicks =
            static_cast<int64_t>(nonNegative(member(item, "LastWriteUtcTicks")));
        offer.entries.push_back(std::move(entry));
    }
    validateOffer(offer);
    return offer;
}

std::string serializeOffer(const ClipOffer& offer) {
    JsonArrayWriter entries;
    for (const ClipEntry& entry : offer.entries) {
        entries.object(JsonWriter()
                           .str("Name", entry.name)
                           .flag("Directory", entry.directory)
                           .num("Length", static_cast<int64_t>(entry.length))
                           .num("LastWriteUtcTicks", entry.lastWriteUtcTicks));
    }
    std::string json = JsonWriter().str("Id", offer.id).array("Entries", entries).done();
    // The size cap is checked on the finished text, so an offer that validates can still be
    // refused here.
    if (json.size() > kMaxOfferJsonBytes)
        throwInvalidProtocolData();
    return json;
}

ClipOffer buildOffer(const std::vector<std::string>& paths, const std::atomic<bool>& stopping) {
    // Entries are not validated here; the offer holds whatever the walk found.
    OfferBuilder builder{stopping, {}};
    builder.offer.id = newGuidText();
    for (const std::string& path : paths)
        builder.add(path, files::fileNamePart(path));
    return std::move(builder.offer);
}

std::vector<std::string> parseFileList(std::string_view text, bool gnomeCopied) {
    std::vector<std::string> paths;
    bool first = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // Only the very first line may be the "copy" or "cut" marker; a later one is parsed as a
        // URI.
        if (gnomeCopied && first) {
            first = false;
            if (line == "copy" || line == "cut")
                continue;
        }
        // Blank lines and '#' comment lines are skipped and do not count toward the file limit.
        if (line.empty() || line.front() == '#')
            continue;
        if (paths.size() >= kMaxCapturedFiles)
            throwInvalidProtocolData();
        const std::string raw = uriPath(line);
        const size_t units = raw.empty() ? 0 : utf16Units(raw);
        if (units == 0 || units > kMaxCapturedPathUnits)
            throwInvalidProtocolData();
        paths.push_back(files::localAbsolutePath(raw));
    }
    return paths;
}

std::string fileUri(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        if (unreserved(byte)) {
            uri.push_back(c);
        } else {
            uri.push_back('%');
            uri.push_back(kHex[byte >> 4]);
            uri.push_back(kHex[byte & 15]);
        }
    }
    return uri;
}

std::string uriList(const std::vector<std::string>& paths) {
    std::string out;
    for (const std::string& path : paths) {
        out += fileUri(path);
        // Every URI, the last included, ends with CRLF.
        out += "\r\n";
    }
    return out;
}

}  // namespace qb::clipboard
