// The local clipboard as the clipboard thread sees it: a change counter, reading the current
// content, writing text, publishing a file list that is rendered only when a local program asks for
// it, and withdrawing that list. The X11 backend (x11_clipboard.cpp, built into the X11 platform)
// serves the CLIPBOARD selection from a hidden window on a connection of its own; a platform
// without a desktop clipboard hands out none.
//
// Threading: every call comes from the one clipboard thread that opened the backend; the backend
// does its own work (answering local programs' requests for what it published) only inside pump()
// and the other calls.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qb::clipboard {

// Captured text larger than this (in bytes, as read) fails.
inline constexpr size_t kMaxCapturedTextBytes = 2097154;

// What read() throws for content that can never be taken as it stands (too large, a file list
// with a path that breaks the rules): reading it again would give the same, so the change is
// passed over rather than tried again.
class ContentRefused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct LocalContent {
    // The clipboard holds what this backend put there: nothing to capture.
    bool own = false;
    // A file list was offered: its local paths (normalised, absolute). Text is not read then.
    std::optional<std::vector<std::string>> files;
    // Otherwise the text, UTF-8, up to a NUL if one is present; empty when there is none.
    std::string text;
};

class ClipboardBackend {
public:
    // The local paths of a published file list; throws when they cannot be made.
    using FileRenderer = std::function<std::vector<std::string>()>;

    virtual ~ClipboardBackend() = default;

    // Counts the changes of clipboard ownership seen so far, the backend's own included.
    virtual uint64_t sequence() const = 0;
    // Handles what is waiting (ownership changes, local programs' requests) and then waits up to
    // `timeoutMs` for more.
    virtual void pump(int timeoutMs) = 0;
    // The current content; ContentRefused for content that breaks the limits, any other failure
    // when it cannot be read now (the change is tried again later).
    virtual LocalContent read() = 0;
    // The three changes below return the counter as it stood right after their own change:
    // another program's change that follows at once is counted above it, so it is still
    // captured.
    //
    // Puts text on the clipboard; throws when it cannot.
    virtual uint64_t writeText(const std::string& utf8) = 0;
    // Puts a file list on the clipboard whose paths `render` makes when a program first asks for
    // it; throws when it cannot.
    virtual uint64_t publishFiles(FileRenderer render) = 0;
    // Whether the clipboard still holds the published file list.
    virtual bool holdsPublishedFiles() const = 0;
    // Empties the clipboard if it holds the published file list, and forgets the list (also
    // when another program has replaced it).
    virtual uint64_t withdrawFiles() = 0;
};

}  // namespace qb::clipboard
