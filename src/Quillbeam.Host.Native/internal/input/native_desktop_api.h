// Following the input desktop. Each worker thread that captures or injects owns one
// NativeDesktopApi, asks it before every unit of work to attach the thread to the desktop that
// receives input, and learns whether that desktop is a secure one that may be served.
//
// On X11 there is one input desktop, reported as "Default", and the primitives are trivial; the
// follow logic works only through the primitives, so a delegate (a test double, or the session's
// own object) can stand in for a platform with secure desktops.
//
// Threading: created on its worker thread and used only there; the first follow binds the object
// to the calling thread (a follow from another thread fails with code 1). The secure-desktop
// predicate is called on that thread and must be safe there.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace qb {

class NativeDesktopApi {
public:
    using DesktopHandle = uintptr_t;  // 0 = none
    using SecurePredicate = std::function<bool()>;

    // `delegate` (borrowed, must outlive this object) supplies the primitives; none = this object.
    explicit NativeDesktopApi(SecurePredicate securePredicate = {},
                              NativeDesktopApi* delegate = nullptr);
    virtual ~NativeDesktopApi();
    NativeDesktopApi(const NativeDesktopApi&) = delete;
    NativeDesktopApi& operator=(const NativeDesktopApi&) = delete;

    // Attaches the calling thread to the current input desktop. True when it is a secure desktop
    // that may be served, false for the normal user desktop; NativeDesktopUnavailable otherwise.
    bool followInputDesktop();

    // The primitives.
    virtual DesktopHandle currentThreadDesktop();
    virtual DesktopHandle openInputDesktop();
    virtual bool attachThread(DesktopHandle desktop);
    virtual void closeDesktop(DesktopHandle desktop);
    // Throws NativeDesktopUnavailable(4, error) when the name cannot be read.
    virtual std::string desktopName(DesktopHandle desktop);
    virtual bool consentInForeground();
    // The platform's error number after a failed primitive (0 where the platform has none).
    virtual int32_t lastError();

    const std::string& attachedName() const { return attachedName_; }

private:
    SecurePredicate securePredicate_;
    NativeDesktopApi* delegate_;
    std::thread::id owner_{};
    DesktopHandle home_ = 0;
    DesktopHandle attached_ = 0;
    std::string attachedName_;
};

// Whether the input desktop is the normal user desktop, named exactly "Default". Never throws.
bool isInputDesktopDefault();
// The same for a desktop session that the login manager describes in `sessionStateFile`: false
// while it says ACTIVE=0 (the greeter, or another session, has the screen and input). No file
// name, or no readable file: the session's desktop is the input desktop.
bool isInputDesktopDefault(const std::string& sessionStateFile);

}  // namespace qb
