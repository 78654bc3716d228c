// A fresh folder under $TMPDIR (else /tmp) for one test, removed with everything in it (links
// removed, never followed) when the object goes away. Header-only, so that any test can use it.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::testing {

// Owns one directory made by mkdtemp. Copying is deleted, so only one object ever removes a given
// folder.
class TempFolder {
public:
    TempFolder() {
        const char* base = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset. mkdtemp overwrites the six X's in place, which is why
        // the pattern is copied into a writable, null-terminated vector.
        std::string pattern =
            std::string(base != nullptr && *base ? base : "/tmp") + "/qbtest-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = buffer.data();
    }
    // FTW_DEPTH visits children before their directory, so remove() always meets directories
    // already emptied. FTW_PHYS reports links as links instead of walking into their targets. A
    // nonzero return from remove() ends the walk early, and errors are not reported.
    ~TempFolder() {
        ::nftw(
            path_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            64, FTW_DEPTH | FTW_PHYS);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

    // Writes a file (parents must exist).
    void write(const std::string& relative, const std::string& content) const {
        // trunc replaces any file already there. A failed open or write shows only in the stream
        // state, which is checked after writing.
        std::ofstream out(path_ + "/" + relative, std::ios::binary | std::ios::trunc);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + relative);
    }
    void mkdir(const std::string& relative) const {
        if (::mkdir((path_ + "/" + relative).c_str(), 0755) != 0)
            throw std::runtime_error("cannot create " + relative);
    }
    void symlink(const std::string& target, const std::string& relative) const {
        if (::symlink(target.c_str(), (path_ + "/" + relative).c_str()) != 0)
            throw std::runtime_error("cannot link " + relative);
    }
    // A missing or unreadable file gives an empty string, not an exception.
    std::string read(const std::string& relative) const {
        std::ifstream in(path_ + "/" + relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Uses lstat, so a link whose target is missing still counts as existing.
    bool exists(const std::string& relative) const {
        struct stat info {};
        return ::lstat((path_ + "/" + relative).c_str(), &info) == 0;
    }

private:
    std::string path_;
};

}  // namespace qb::testing
