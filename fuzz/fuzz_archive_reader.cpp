// The archive reader of uploads on hostile input: the bytes are a staging file, extracted below a
// fresh folder inside a private temporary root. Whatever the archive claims, nothing may appear
// in the root beside the staging file and that folder, and the budget bounds what is written.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "files/file_guard.h"
#include "transfers/zip_archive.h"

namespace {

const std::string& root() {
    static const std::string path = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/qb-fuzz-archive-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return pattern;
    }();
    return path;
}

size_t entriesIn(const std::string& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    size_t count = 0;
    while (const dirent* item = ::readdir(dir)) {
        const std::string_view name = item->d_name;
        count += name != "." && name != "..";
    }
    ::closedir(dir);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string archive = root() + "/in.zip";
    const std::string out = root() + "/out";
    {
        std::ofstream file(archive, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    qb::files::deleteTree(out);
    qb::files::createFolders(out);
    qb::transfers::ExtractOptions options;
    options.root = "R";
    options.budget = 1 << 20;
    options.partCount = 2;  // a batch part: the total is not checked, every entry is extracted
    try {
        (void)qb::transfers::extractArchive(archive, out, options);
    } catch (const std::runtime_error&) {
    }
    if (entriesIn(root()) != 2)
        __builtin_trap();
    qb::files::deleteTree(out);
    return 0;
}
