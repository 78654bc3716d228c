// The readers of the file manager's JSON requests on arbitrary text. Only the readers run: the
// listing and the operations themselves would act on this machine's files.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "files/file_guard.h"
#include "files/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    try {
        const qb::files::ListingRequest request = qb::files::readListingRequest(input);
        if (request.path.size() > qb::files::kMaxLocalPathBytes)
            __builtin_trap();
        if (!request.path.empty())
            (void)qb::files::localAbsolutePath(request.path);
    } catch (const std::runtime_error&) {
    }
    try {
        const qb::files::FileOperationRequest request = qb::files::readFileOperationRequest(input);
        if (request.operation < 1 || request.operation > 3)
            __builtin_trap();
        const std::string path = qb::files::localAbsolutePath(request.source);
        if (path.empty() || path.front() != '/' || path.size() > qb::files::kMaxLocalPathBytes)
            __builtin_trap();
        qb::files::checkFileName(qb::files::fileNamePart(path));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
