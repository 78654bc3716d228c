/*
 * Tests the archive functions end to end on real temporary folders. Trees are built on disk,
 * turned into transfer items by buildItems or buildSelectionArchive, and extracted with
 * extractArchive. The results are compared through tree(), which maps each relative path to its
 * kind, or to a size, content hash and two-second modification time. Hostile and damaged archives
 * are written directly through libzip by writeZip, and size lies are patched into their bytes by
 * lieAboutSize. Each refusal is read back as its exception text through failureOf, and every test
 * uses its own TempFolder instances.
 */
#include "transfers/zip_archive.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>
#include <zip.h>

#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "files/file_guard.h"
#include "temp_folder.h"

namespace qb::transfers {
namespace {

using qb::testing::TempFolder;

// Turns the outcome of `action` into a string so expectations compare messages: the what() text of
// a thrown std::exception, or empty when it returns normally; other throws pass through.
std::string failureOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Deterministic for a given seed; each mt19937 output is truncated to a char, so the bytes barely
// deflate and count fully toward size limits.
std::string randomText(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out)
        c = static_cast<char>(random());
    return out;
}

// Every entry below `root`: relative path -> "dir", or size, content hash and mtime (seconds/2).
std::map<std::string, std::string> tree(const std::string& root, const std::string& relative = "") {
    std::map<std::string, std::string> out;
    // The recursion keeps `root` fixed and extends `relative`, so every key is relative to the
    // first root at any depth.
    const std::string folder = relative.empty() ? root : root + "/" + relative;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return out;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        ::lstat((root + "/" + rel).c_str(), &info);
        // lstat, not stat, so a link is recorded as "link" and never followed into its target.
        if (S_ISLNK(info.st_mode)) {
            out[rel] = "link";
        } else if (S_ISDIR(info.st_mode)) {
            out[rel] = "dir";
            // Children merge into the same flat map; "dir" keys make empty folders part of the
            // comparison.
            for (auto& [k, v] : tree(root, rel))
                out[k] = v;
        } else {
            std::ifstream in(root + "/" + rel, std::ios::binary);
            const std::string content(std::istreambuf_iterator<char>(in), {});
            // Seconds are halved to compare at the two-second precision of a ZIP DOS timestamp:
            // 1600000000 and 1600000001 both give 800000000.
            out[rel] = std::to_string(content.size()) + ":" +
                       std::to_string(std::hash<std::string>{}(content)) + "@" +
                       std::to_string(info.st_mtim.tv_sec / 2);
        }
    }
    ::closedir(dir);
    return out;
}

// Sets access and modification time to the same `seconds`.
void setTime(const std::string& path, time_t seconds) {
    const struct utimbuf times { seconds, seconds };
    ::utime(path.c_str(), &times);
}

// Budget and announced length are both `length` and partCount stays 1, so extraction demands that
// the entries total exactly `length`.
ExtractOptions optionsFor(const std::string& root, uint64_t length) {
    ExtractOptions options;
    options.root = root;
    options.budget = length;
    options.originalLength = length;
    return options;
}

TEST(ZipArchive, FolderRoundTripKeepsNamesSizesBytesAndTimes) {
    TempFolder source;
    source.mkdir("Root");
    source.mkdir("Root/sub");
    source.mkdir("Root/empty");
    source.write("Root/a.txt", std::string(300000, 'a'));
    source.write("Root/sub/Grüße Привет 日本.bin", randomText(70000, 1));
    source.write("Root/sub/photo.JPG", randomText(1000, 2));
    source.write("Root/zero", "");
    // The link points outside the tree; the builder must skip it, so it is erased from the
    // expected map below.
    source.symlink("/etc", "Root/link");
    setTime(source / "Root/a.txt", 1600000000);
    TempFolder temp;
    TempFolder target;

    const std::vector<TransferItem> items = buildItems(source / "Root", temp.path(), {});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].fileName, "Root.zip");
    EXPECT_TRUE(items[0].archive);
    // Only file bytes count: 300000 + 70000 + 1000 = 371000; the empty file and the folders add
    // nothing.
    EXPECT_EQ(items[0].originalLength, 300000u + 70000 + 1000);
    const ExtractResult result =
        extractArchive(items[0].path, target.path(), optionsFor("Root", items[0].originalLength));
    EXPECT_EQ(result.bytes, items[0].originalLength);

    // Keys start with "Root/", matching the root folder the extraction creates inside the target.
    std::map<std::string, std::string> expected = tree(source.path());
    expected.erase("Root/link");  // links are neither archived nor followed
    EXPECT_EQ(tree(target.path()), expected);
}

TEST(ZipArchive, FolderSplitsIntoPartsUnderTheLimit) {
    TempFolder source;
    source.mkdir("F");
    source.mkdir("F/empty");
    // Walk order is the file system's: the split is checked by sums, not by names.
    for (int i = 0; i < 5; ++i) {
        std::string name = "F/f";  // in steps: GCC 12 -O3 misreads "F/f" + s with -Wrestrict
        name += std::to_string(i);
        source.write(name, randomText(40000, static_cast<uint32_t>(i)));
    }
    source.write("F/huge", randomText(150000, 9));
    TempFolder temp;
    BuildOptions options;
    // 350,000 bytes of file data against a 100,000-byte limit must split; the test requires at
    // least three parts.
    options.partLimit = 100000;
    const std::vector<TransferItem> items = buildItems(source / "F", temp.path(), options);
    const uint64_t total = 5 * 40000 + 150000;
    ASSERT_GE(items.size(), 3u);
    TempFolder target;
    uint64_t extracted = 0;
    for (size_t i = 0; i < items.size(); ++i) {
        char name[32];
        // Parts are numbered from 1 with four digits, so the first is "F.part0001.zip".
        std::snprintf(name, sizeof name, "F.part%04zu.zip", i + 1);
        EXPECT_EQ(items[i].fileName, name);
        // Every part reports the whole folder's total, not its own share.
        EXPECT_EQ(items[i].originalLength, total);
        ExtractOptions extract;
        extract.root = "F";
        // Each part's budget is what earlier parts left, so the parts together can never exceed
        // 350,000 bytes; with partCount above 1 no single part must match the total.
        extract.budget = total - extracted;
        extract.partCount = items.size();
        extract.originalLength = total;
        extracted += extractArchive(items[i].path, target.path(), extract).bytes;
    }
    EXPECT_EQ(extracted, total);
    // All parts extract into one target, which must rebuild the whole tree, including the empty
    // folder.
    EXPECT_EQ(tree(target.path()), tree(source.path()));

    // Without the small limit the same folder is one archive named after it.
    const std::vector<TransferItem> whole = buildItems(source / "F", temp.path(), {});
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(whole[0].fileName, "F.zip");
}

TEST(ZipArchive, SingleFilesAreRawUnlessWorthCompressing) {
    TempFolder source;
    source.write("small.txt", std::string(100 * 1024, 'x'));
    source.write("large.txt", std::string(1 << 20, 'x'));
    source.write("large.mp4", std::string(1 << 20, 'x'));
    source.write("noise.bin", randomText(1 << 20, 3));
    source.write("empty.txt", "");
    TempFolder temp;
    // small.txt is 100 KiB, under the 256 KiB minimum; large.txt is 1 MiB of one byte and deflates
    // far below 90 %; large.mp4 has the same bytes but an already-compressed extension; noise.bin
    // does not deflate enough; empty.txt has no data.
    struct Case {
        const char* name;
        bool archive;
    } cases[] = {{"small.txt", false},
                 {"large.txt", true},
                 {"large.mp4", false},
                 {"noise.bin", false},
                 {"empty.txt", false}};
    for (const Case& c : cases) {
        const std::vector<TransferItem> items = buildItems(source / c.name, temp.path(), {});
        ASSERT_EQ(items.size(), 1u) << c.name;
        EXPECT_EQ(items[0].archive, c.archive) << c.name;
        // An archived single file is named with ".zip" appended to its full name, extension
        // included.
        EXPECT_EQ(items[0].fileName, c.archive ? std::string(c.name) + ".zip" : c.name);
    }
}

// Writes an archive with the given entries through libzip (content "data" unless given).
struct Entry {
    std::string name;
    std::string content = "data";
    // `link` marks the entry as a link through its Unix attributes; `encrypted` adds AES-256 with
    // a fixed password.
    bool link = false;
    bool encrypted = false;
};
void writeZip(const std::string& path, const std::vector<Entry>& entries) {
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(archive, nullptr);
    for (const Entry& entry : entries) {
        zip_int64_t index = -1;
        // A trailing "/" makes a directory entry; anything else becomes a file from the in-memory
        // content.
        if (!entry.name.empty() && entry.name.back() == '/') {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8);
        } else {
            zip_source_t* source =
                zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        }
        ASSERT_GE(index, 0) << entry.name;
        // The Unix mode goes in the upper 16 bits of the external attributes, marking the entry as
        // a link.
        if (entry.link)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0,
                                             ZIP_OPSYS_UNIX, 0120777u << 16);
        if (entry.encrypted)
            zip_file_set_encryption(archive, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256,
                                    "secret");
    }
    // Entry data is read and written only here, so a failing entry shows up as a nonzero close.
    ASSERT_EQ(zip_close(archive), 0);
}

// Replaces every uncompressed size field of the archive's only entry by `size`.
void lieAboutSize(const std::string& path, uint32_t size) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    // After each match of `signature`, `size` is written little-endian into the four bytes at
    // `offset`; patching both header kinds keeps them in agreement.
    const auto patch = [&](const std::string& signature, size_t offset) {
        for (size_t at = bytes.find(signature); at != std::string::npos;
             at = bytes.find(signature, at + 1)) {
            for (int i = 0; i < 4; ++i)
                bytes[at + offset + i] = static_cast<char>(size >> (8 * i));
        }
    };
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    // The file is rewritten in place at the same length, so only the patched fields change.
    file.seekp(0);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(ZipArchive, HostileArchivesAreRefusedBeforeAnythingIsWritten) {
    const std::string big(100000, 'z');
    struct Case {
        const char* what;
        std::vector<Entry> entries;
        uint64_t budget;
        const char* expected;
    } cases[] = {
        {"dot-dot", {{"R/"}, {"R/../x"}}, 100, "Invalid file name"},
        {"absolute", {{"/R/x"}}, 100, "Invalid archive path"},
        {"drive", {{"C:/R/x"}}, 100, "Invalid file name"},
        {"backslash", {{"R\\x"}}, 100, "Invalid archive path"},
        {"other root", {{"R/a"}, {"S/x"}}, 100, "Unexpected archive root"},
        {"empty component", {{"R//x"}}, 100, "Invalid archive path"},
        {"link", {{"R/"}, {"R/l", "/etc/passwd", true}}, 100, "Unsupported ZIP entry"},
        {"encrypted", {{"R/"}, {"R/e", "data", false, true}}, 100, "Unsupported ZIP entry"},
        {"past the budget",
         {{"R/"}, {"R/a", big}, {"R/b", big}},
         150000,
         "Archive exceeds announced size"},
        {"reserved name", {{"R/nul.txt"}}, 100, "Reserved file name"},
    };
    // A fresh folder per case keeps a leak from one case from hiding in another.
    for (const Case& c : cases) {
        TempFolder work;
        work.mkdir("out");
        writeZip(work / "a.zip", c.entries);
        ExtractOptions options = optionsFor("R", c.budget);
        options.partCount = 2;  // the total is not what these cases test
        // Texts not declared in the header, such as those for dot-dot, drive and reserved names,
        // come from the file guard's name checks.
        EXPECT_EQ(failureOf([&] { extractArchive(work / "a.zip", work / "out", options); }),
                  c.expected)
            << c.what;
        // An empty "out" shows that the checks ran before any write, even when the bad entry
        // follows good ones; the "x" check catches a write beside "out".
        EXPECT_TRUE(tree(work / "out").empty()) << c.what;
        EXPECT_FALSE(work.exists("x")) << c.what;
    }
}

TEST(ZipArchive, LyingSizesAndDamagedArchivesFail) {
    TempFolder work;
    work.mkdir("out");
    writeZip(work / "lie.zip", {{"R/a", std::string(200000, 'q')}});
    // Both headers now claim 10 bytes while the data inflates to 200,000, so the announced sizes
    // pass and the failure must come while reading data; either of two texts is accepted.
    lieAboutSize(work / "lie.zip", 10);
    const std::string lie =
        failureOf([&] { extractArchive(work / "lie.zip", work / "out", optionsFor("R", 10)); });
    EXPECT_TRUE(lie == "Archive extraction failed" || lie == "Invalid protocol data") << lie;

    // Bytes with no ZIP structure fail at opening, before any entry is examined.
    work.write("junk.zip", "not an archive at all");
    EXPECT_EQ(
        failureOf([&] { extractArchive(work / "junk.zip", work / "out", optionsFor("R", 1)); }),
        "Invalid ZIP archive");

    work.mkdir("fresh");
    writeZip(work / "ok.zip", {{"R/a", "1234"}});
    // 4 bytes against an announced 5 stays inside the budget, so only the exact-total rule for
    // partCount 1 refuses it.
    EXPECT_EQ(failureOf([&] { extractArchive(work / "ok.zip", work / "out", optionsFor("R", 5)); }),
              "Archive size mismatch");
    // The root may differ in case; an existing file is never overwritten.
    EXPECT_EQ(
        failureOf([&] { extractArchive(work / "ok.zip", work / "fresh", optionsFor("r", 4)); }),
        "");
    EXPECT_EQ(work.read("fresh/R/a"), "1234");
    // The second extraction meets the existing fresh/R/a and fails with the guard's text instead
    // of replacing the file.
    EXPECT_EQ(
        failureOf([&] { extractArchive(work / "ok.zip", work / "fresh", optionsFor("R", 4)); }),
        "Windows file access failed");
}

TEST(ZipArchive, SelectionArchiveHoldsEachPathUnderItsName) {
    TempFolder source;
    source.mkdir("folder");
    source.write("folder/inner.txt", "inner");
    source.write("one.txt", "one");
    TempFolder temp;
    const std::optional<TransferItem> item = buildSelectionArchive(
        {source / "one.txt", source / "folder"}, {"one.txt", "folder"}, temp.path(), nullptr);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->fileName, "QuillbeamSelection.zip");
    // Only file bytes count: "one" plus "inner" is 3 + 5 = 8.
    EXPECT_EQ(item->originalLength, 8u);
    TempFolder target;
    ExtractOptions options = optionsFor(kSelectionRoot, 8);
    // Applies the 4,096-entry cap of selection archives.
    options.selection = true;
    extractArchive(item->path, target.path(), options);
    EXPECT_EQ(target.read("QuillbeamSelection/one.txt"), "one");
    EXPECT_EQ(target.read("QuillbeamSelection/folder/inner.txt"), "inner");

    // A link in the selection throws with the guard's text; an empty result is only for the count
    // and size limits.
    source.symlink(source / "one.txt", "link");
    EXPECT_EQ(failureOf([&] {
                  buildSelectionArchive({source / "one.txt", source / "link"}, {"one.txt", "link"},
                                        temp.path(), nullptr);
              }),
              "Links and junctions are not supported");
}

}  // namespace
}  // namespace qb::transfers
