// The clipboard lock file: "viewer-clipboard-session-<N>.lock" in "Quillbeam" under $XDG_DATA_HOME
// (default ~/.local/share), N the login session number of this process. A viewer of the same
// product running in the same login session takes the same lock, so at most one of the two touches
// the clipboard at a time. Held for one capture, one write or one publication.
//
// Threading: one object per operation, on the clipboard thread.
#pragma once

namespace qb::clipboard {

class ClipboardLock {
public:
    // Creates the folder and the file if missing and takes the lock at once. "Invalid protocol
    // data" when the data folder or the session number cannot be told; "Windows file access
    // failed" when the file cannot be opened or another process holds it.
    ClipboardLock();
    ~ClipboardLock();
    ClipboardLock(const ClipboardLock&) = delete;
    ClipboardLock& operator=(const ClipboardLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace qb::clipboard
