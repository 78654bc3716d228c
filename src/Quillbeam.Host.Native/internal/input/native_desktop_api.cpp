/*
 * Follows the input desktop through a set of overridable primitives. The first call to
 * followInputDesktop binds the object to its thread and records that thread's home desktop once.
 * Each call then opens the current input desktop, accepts it only if its name is Default, Winlogon
 * or ScreenSaver, and re-attaches only when that name differs from the one already attached. The
 * built-in primitives report one desktop named Default and hand out increasing handles; a delegate
 * can replace them. The destructor puts the owning thread back on its home desktop and closes the
 * attached handle.
 */
#include "input/native_desktop_api.h"

#include <atomic>
#include <fstream>

#include "core/errors.h"

namespace qb {
namespace {

// ASCII-only case folding that stops at the shorter string, then requires both to end together, so
// "Default" against "DefaultX" or "Def" is false.
bool equalsIgnoringCase(const std::string& a, const char* b) {
    size_t i = 0;
    for (; i < a.size() && b[i] != '\0'; ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return i == a.size() && b[i] == '\0';
}

// X11's one desktop. Handles are distinct non-zero numbers so ownership mistakes stay visible.
constexpr NativeDesktopApi::DesktopHandle kThreadDesktop = 1;
// Starts at 2 so opened handles never equal 0 (none) or kThreadDesktop; the counter is shared by
// every instance in the process.
std::atomic<NativeDesktopApi::DesktopHandle> gNextHandle{2};

}  // namespace

NativeDesktopApi::NativeDesktopApi(SecurePredicate securePredicate, NativeDesktopApi* delegate)
    : securePredicate_(std::move(securePredicate)), delegate_(delegate ? delegate : this) {}

// The home desktop is restored only when destroyed on the owning thread; the attached handle is
// closed on any thread.
NativeDesktopApi::~NativeDesktopApi() {
    if (attached_ == 0)
        return;
    if (owner_ == std::this_thread::get_id() && home_ != 0)
        delegate_->attachThread(home_);
    delegate_->closeDesktop(attached_);
}

NativeDesktopApi::DesktopHandle NativeDesktopApi::currentThreadDesktop() {
    return kThreadDesktop;
}
NativeDesktopApi::DesktopHandle NativeDesktopApi::openInputDesktop() {
    // Post-increment, so the first call returns 2, the next 3, and so on.
    return gNextHandle++;
}
bool NativeDesktopApi::attachThread(DesktopHandle) {
    return true;
}
void NativeDesktopApi::closeDesktop(DesktopHandle) {}
std::string NativeDesktopApi::desktopName(DesktopHandle) {
    return "Default";
}
bool NativeDesktopApi::consentInForeground() {
    return false;
}
int32_t NativeDesktopApi::lastError() {
    return 0;
}

bool NativeDesktopApi::followInputDesktop() {
    const auto self = std::this_thread::get_id();
    // The first caller claims the object; a later call from another thread throws code 1 before
    // any handle is touched.
    if (owner_ == std::thread::id{})
        owner_ = self;
    if (owner_ != self)
        throw NativeDesktopUnavailable(1, 0);
    // The home desktop is fetched once and kept for the destructor's restore.
    if (home_ == 0) {
        home_ = delegate_->currentThreadDesktop();
        if (home_ == 0)
            throw NativeDesktopUnavailable(2, delegate_->lastError());
    }
    DesktopHandle candidate = delegate_->openInputDesktop();
    if (candidate == 0)
        throw NativeDesktopUnavailable(3, delegate_->lastError());
    // The candidate is closed on every way out unless it became the attached desktop.
    struct CandidateGuard {
        NativeDesktopApi* api;
        DesktopHandle handle;
        // Runs on every return or throw; setting handle to 0 hands the candidate over to attached_
        // instead.
        ~CandidateGuard() {
            if (handle != 0)
                api->closeDesktop(handle);
        }
    } guard{delegate_, candidate};

    const std::string name = delegate_->desktopName(candidate);
    const bool isDefault = equalsIgnoringCase(name, "Default");
    const bool isWinlogon = equalsIgnoringCase(name, "Winlogon");
    const bool isScreenSaver = equalsIgnoringCase(name, "ScreenSaver");
    if (!isDefault && !isWinlogon && !isScreenSaver)
        throw NativeDesktopUnavailable(4, 0);

    // Attaches when the name changed or nothing is attached yet; otherwise the guard closes the
    // new candidate and the old handle stays attached, so two follows on Default attach once and
    // keep one handle open.
    if (!equalsIgnoringCase(attachedName_, name.c_str()) || attached_ == 0) {
        if (!delegate_->attachThread(candidate)) {
            throw NativeDesktopUnavailable(5, delegate_->lastError());
        }
        // The previous handle is closed only after the new attach succeeded, so a failed attach
        // leaves the old desktop in place.
        const DesktopHandle previous = attached_;
        attached_ = candidate;
        attachedName_ = name;
        guard.handle = 0;
        if (previous != 0)
            delegate_->closeDesktop(previous);
    }
    // Secure desktops are served with the predicate, or for Winlogon only with foreground consent;
    // ScreenSaver without the predicate throws 6.
    if (isDefault)
        return false;
    if (securePredicate_ && securePredicate_())
        return true;
    if (isWinlogon && delegate_->consentInForeground())
        return true;
    throw NativeDesktopUnavailable(6, 0);
}

// Opens and names the input desktop through a fresh default instance without attaching; any
// exception gives false.
bool isInputDesktopDefault() {
    try {
        NativeDesktopApi api;
        const auto desktop = api.openInputDesktop();
        if (desktop == 0)
            return false;
        const std::string name = api.desktopName(desktop);
        api.closeDesktop(desktop);
        return name == "Default";
    } catch (...) {
        return false;
    }
}

// Any ACTIVE=0 line decides false; an unreadable file yields no lines and falls through to the
// desktop check.
bool isInputDesktopDefault(const std::string& sessionStateFile) {
    if (sessionStateFile.empty())
        return isInputDesktopDefault();
    std::ifstream file(sessionStateFile);
    std::string line;
    while (std::getline(file, line)) {
        if (line == "ACTIVE=0")
            return false;
    }
    return isInputDesktopDefault();
}

}  // namespace qb
