// X11 capture backends: XShm (kind 1) with XDamage telling whether anything changed, and the plain
// XGetImage source (kind 2, or 4 when forced for testing). Both copy the display's rectangle of the
// root window into the caller's buffer as BGRA with alpha 255. Each source owns its X connection
// and checks that connection's errors only. Also the pointer reading over a caller's connection.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include "core/clock.h"
#include "core/errors.h"
#include "screen/x11_backends.h"

// X11 headers last: they define macros (None, Status, Bool) that clash with portable headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

namespace qb {
namespace {

constexpr int kBadHandle = 6;

void checkGeometry(const DisplayTarget& target) {
    if (!usableForCapture(target.rect))
        throw std::runtime_error(kInvalidProtocolData);
}

// Copies a 32-bit ZPixmap image into BGRA with alpha 255 (X's 24-bit TrueColor on little-endian
// servers already holds blue in the lowest byte).
void copyImage(const XImage* image, std::span<uint32_t> out, uint32_t width, uint32_t height) {
    const auto* base = reinterpret_cast<const uint8_t*>(image->data);
    for (uint32_t y = 0; y < height; ++y) {
        const auto* row =
            reinterpret_cast<const uint32_t*>(base + size_t{y} * image->bytes_per_line);
        uint32_t* dst = out.data() + size_t{y} * width;
        for (uint32_t x = 0; x < width; ++x)
            dst[x] = row[x] | 0xFF000000u;
    }
}

class X11ShmSource final : public FrameSource {
public:
    X11ShmSource(const DisplayTarget& target, X11Connector& connector) : target_(target) {
        try {
            setUp(target, connector);
        } catch (...) {
            release();
            throw;
        }
    }

    ~X11ShmSource() override { release(); }

private:
    void setUp(const DisplayTarget& target, X11Connector& connector) {
        checkGeometry(target);
        width_ = static_cast<uint32_t>(target.rect.width());
        height_ = static_cast<uint32_t>(target.rect.height());
        connection_ = connector.connect();
        Display* d = connection_->display();
        if (!XShmQueryExtension(d))
            throw GdiCaptureError(kBadHandle);
        const int screen = DefaultScreen(d);
        if (DefaultDepth(d, screen) < 24)
            throw GdiCaptureError(kBadHandle);
        image_ = XShmCreateImage(d, DefaultVisual(d, screen), DefaultDepth(d, screen), ZPixmap,
                                 nullptr, &shm_, width_, height_);
        if (image_ == nullptr || image_->bits_per_pixel != 32)
            throw GdiCaptureError(kBadHandle);
        shm_.shmid =
            shmget(IPC_PRIVATE, size_t(image_->bytes_per_line) * image_->height, IPC_CREAT | 0600);
        if (shm_.shmid < 0)
            throw GdiCaptureError(errno);
        segmentLive_ = true;
        shm_.shmaddr = image_->data = static_cast<char*>(shmat(shm_.shmid, nullptr, 0));
        shm_.readOnly = False;
        if (shm_.shmaddr == reinterpret_cast<char*>(-1)) {
            shm_.shmaddr = image_->data = nullptr;
            throw GdiCaptureError(errno);
        }
        connection_->takeErrors();
        XShmAttach(d, &shm_);
        const X11Errors attachErrors = connection_->syncErrors();
        // Marked for removal now: the segment goes away with the last detach, even after a crash.
        shmctl(shm_.shmid, IPC_RMID, nullptr);
        segmentLive_ = false;
        if (attachErrors)
            throw GdiCaptureError(kBadHandle);
        attached_ = true;
        int errorBase = 0;
        if (XDamageQueryExtension(d, &damageEvent_, &errorBase)) {
            damage_ = XDamageCreate(d, DefaultRootWindow(d), XDamageReportNonEmpty);
            // A new layout (a monitor added, moved or resized) ends a wait for damage as well, so
            // the worker looks its display up again without polling for it.
            int randrError = 0;
            if (XRRQueryExtension(d, &randrEvent_, &randrError)) {
                XRRSelectInput(
                    d, DefaultRootWindow(d),
                    RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
            } else {
                randrEvent_ = -1;
            }
            XSync(d, False);
        }
    }

    void release() {
        if (segmentLive_)
            shmctl(shm_.shmid, IPC_RMID, nullptr);
        segmentLive_ = false;
        Display* d = connection_ ? connection_->display() : nullptr;
        if (d == nullptr) {
            if (shm_.shmaddr != nullptr)
                shmdt(shm_.shmaddr);
            return;
        }
        if (damage_ != 0)
            XDamageDestroy(d, damage_);
        if (attached_)
            XShmDetach(d, &shm_);
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
        if (shm_.shmaddr != nullptr)
            shmdt(shm_.shmaddr);
        XSync(d, False);
    }

public:
    BackendDescription describe() const override {
        BackendDescription d;
        d.kind = static_cast<uint32_t>(BackendKind::kShm);
        return d;
    }

    bool hasDamage() const override { return damage_ == 0 || damaged_; }

    bool waitForDamage(uint64_t timeoutMs, const std::function<bool()>& cancel,
                       int wakeFd) override {
        if (damage_ == 0 || !captured_)
            return true;
        Display* d = connection_->display();
        const uint64_t deadline = monotonicMillis() + timeoutMs;
        if (cancel && cancel())
            throw CaptureCancelled();
        for (;;) {
            // The server reports damage once the region turns non-empty; the capture subtracts
            // it, so one report stands for every change since.
            takeDamageEvents(d);
            if (pendingDamage_)
                return true;
            const uint64_t now = monotonicMillis();
            if (now >= deadline)
                return false;
            // Blocks on the connection until the server reports something, the wake descriptor
            // turns readable or the time is up: a still display costs no turn.
            pollfd fds[2] = {{ConnectionNumber(d), POLLIN, 0}, {wakeFd, POLLIN, 0}};
            const int waitMs = static_cast<int>(std::min<uint64_t>(deadline - now, 60'000));
            if (::poll(fds, wakeFd >= 0 ? 2 : 1, waitMs) < 0 && errno != EINTR)
                throw GdiCaptureError(errno);
            if (wakeFd >= 0 && fds[1].revents != 0) {
                if (cancel && cancel())
                    throw CaptureCancelled();
                takeDamageEvents(d);
                return pendingDamage_;
            }
        }
    }

    bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) override {
        if (pixels.size() != size_t{width_} * height_)
            throw std::runtime_error(kInvalidProtocolData);
        if (cancel && cancel())
            throw CaptureCancelled();
        Display* d = connection_->display();
        if (damage_ != 0) {
            // Damage reported since the last capture; subtracting before the copy means changes
            // made during the copy are reported again next time.
            // One round trip so every change the server made before this call has been reported.
            XSync(d, False);
            takeDamageEvents(d);
            damaged_ = !captured_ || pendingDamage_;
            pendingDamage_ = false;
            XDamageSubtract(d, damage_, 0, 0);
        }
        connection_->takeErrors();
        if (!XShmGetImage(d, DefaultRootWindow(d), image_, target_.rect.left, target_.rect.top,
                          AllPlanes) ||
            connection_->takeErrors()) {
            throw GdiCaptureError(kBadHandle);
        }
        copyImage(image_, pixels, width_, height_);
        captured_ = true;
        return true;
    }

private:
    // Reads the events already received or readable without blocking; damage marks a change.
    void takeDamageEvents(Display* d) {
        while (XPending(d) > 0) {
            XEvent event;
            XNextEvent(d, &event);
            if (event.type == damageEvent_ + XDamageNotify)
                pendingDamage_ = true;
            if (randrEvent_ >= 0 && (event.type == randrEvent_ + RRScreenChangeNotify ||
                                     event.type == randrEvent_ + RRNotify))
                pendingDamage_ = true;
        }
    }

    DisplayTarget target_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::unique_ptr<X11Connection> connection_;
    XShmSegmentInfo shm_{};
    XImage* image_ = nullptr;
    bool attached_ = false;
    int damageEvent_ = 0;
    int randrEvent_ = -1;  // RandR's first event; -1 without RandR
    Damage damage_ = 0;
    bool damaged_ = true;
    bool pendingDamage_ = false;  // damage reported since the last capture
    bool captured_ = false;
    bool segmentLive_ = false;  // created and not yet marked for removal
};

class X11PlainSource final : public FrameSource {
public:
    X11PlainSource(const DisplayTarget& target, bool forced, X11Connector& connector)
        : target_(target), forced_(forced), connector_(connector) {
        checkGeometry(target);
        width_ = static_cast<uint32_t>(target.rect.width());
        height_ = static_cast<uint32_t>(target.rect.height());
    }

    BackendDescription describe() const override {
        BackendDescription d;
        d.kind =
            static_cast<uint32_t>(forced_ ? BackendKind::kForcedFallback : BackendKind::kFallback);
        return d;
    }

    bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) override {
        if (pixels.size() != size_t{width_} * height_)
            throw std::runtime_error(kInvalidProtocolData);
        for (int attempt = 1;; ++attempt) {
            if (cancel && cancel())
                throw CaptureCancelled();
            if (!connection_)
                connection_ = connector_.connect();
            Display* d = connection_->display();
            connection_->takeErrors();
            XImage* image = XGetImage(d, DefaultRootWindow(d), target_.rect.left, target_.rect.top,
                                      width_, height_, AllPlanes, ZPixmap);
            const bool failed = connection_->takeErrors().count != 0;
            if (image != nullptr && !failed && image->bits_per_pixel == 32) {
                copyImage(image, pixels, width_, height_);
                XDestroyImage(image);
                return true;
            }
            if (image != nullptr)
                XDestroyImage(image);
            // Drop the connection and retry, as a lost device context would be retried.
            dropConnection();
            if (attempt >= 20)
                throw GdiCaptureError(kBadHandle);
            for (int step = 0; step < 10; ++step) {
                if (cancel && cancel())
                    throw CaptureCancelled();
                struct timespec ts {
                    0, 10'000'000
                };
                nanosleep(&ts, nullptr);
            }
        }
    }

    ~X11PlainSource() override { dropConnection(); }

private:
    void dropConnection() { connection_.reset(); }

    DisplayTarget target_;
    bool forced_;
    X11Connector& connector_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace

std::unique_ptr<FrameSource> makeX11ShmSource(const DisplayTarget& target,
                                              X11Connector& connector) {
    return std::make_unique<X11ShmSource>(target, connector);
}

std::unique_ptr<FrameSource> makeX11FallbackSource(const DisplayTarget& target, bool forced,
                                                   X11Connector& connector) {
    return std::make_unique<X11PlainSource>(target, forced, connector);
}

std::unique_ptr<FrameSource> createX11FrameSource(const DisplayTarget& target, bool forceFallback,
                                                  X11Connector& connector) {
    if (forceFallback)
        return makeX11FallbackSource(target, true, connector);
    std::unique_ptr<FrameSource> primary;
    try {
        primary = makeX11ShmSource(target, connector);
    } catch (const GdiCaptureError&) {
        // No shared memory with this server (a remote X display, MIT-SHM refused): the plain
        // source is the only one that can work.
        return makeX11FallbackSource(target, false, connector);
    }
    const size_t pixels = static_cast<size_t>(target.rect.width() * target.rect.height());
    return std::make_unique<ResilientFrameSource>(
        std::move(primary),
        [target, &connector] { return makeX11FallbackSource(target, false, connector); }, pixels,
        [] { return monotonicMillis(); });
}

X11CursorWatch::X11CursorWatch(X11Connector& connector) : connector_(connector) {}

X11CursorWatch::~X11CursorWatch() = default;

namespace {
// The longest a watched pointer goes without a query: moves that no device made (a warp) bring no
// motion report.
constexpr uint64_t kPointerQueryMs = 200;
}  // namespace

int X11CursorWatch::changeHandle() const {
    return connection_ ? ConnectionNumber(connection_->display()) : -1;
}

uint64_t X11CursorWatch::readAgainMs() const {
    if (queued_)
        return 0;
    return inputOpcode_ >= 0 ? kPointerQueryMs : CursorReader::readAgainMs();
}

CursorState X11CursorWatch::read() {
    if (!connection_) {
        connection_ = connector_.connect();
        int errorBase = 0;
        xfixes_ = XFixesQueryExtension(connection_->display(), &cursorEvent_, &errorBase) != 0;
        Display* d = connection_->display();
        if (xfixes_)
            XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
        int opcode = 0;
        int event = 0;
        int error = 0;
        int major = 2;
        int minor = 0;
        inputOpcode_ = -1;
        if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error) &&
            XIQueryVersion(d, &major, &minor) == Success) {
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawMotion);
            XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
            if (XISelectEvents(d, DefaultRootWindow(d), &mask, 1) == Success)
                inputOpcode_ = opcode;
        }
        shapeKnown_ = false;
        moved_ = true;
    }
    Display* display = connection_->display();
    try {
        // Shape changes and motion reported since the last read; the image is fetched only for a
        // new shape, the position only after motion.
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (xfixes_ && event.type == cursorEvent_ + XFixesCursorNotify)
                shapeKnown_ = false;
            if (event.type == GenericEvent && event.xcookie.extension == inputOpcode_)
                moved_ = true;
        }
        const uint64_t nowMs = monotonicMillis();
        queued_ = false;
        if (shapeKnown_ && !moved_ && inputOpcode_ >= 0 && nowMs - lastQueryMs_ < kPointerQueryMs)
            return last_;
        if (xfixes_ && !shapeKnown_) {
            XFixesCursorImage* image = XFixesGetCursorImage(display);
            if (image == nullptr)
                throw GdiCaptureError(kBadHandle);
            // The image's pixels are longs holding 32-bit ARGB values.
            const size_t count = size_t{image->width} * image->height;
            shapeVisible_ = false;
            for (size_t i = 0; i < count && !shapeVisible_; ++i)
                shapeVisible_ = (static_cast<uint32_t>(image->pixels[i]) >> 24) != 0;
            XFree(image);
            shapeKnown_ = true;
        }
        Window root = 0;
        Window child = 0;
        CursorState state;
        int winX = 0;
        int winY = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.x, &state.y,
                           &winX, &winY, &mask) ||
            connection_->takeErrors()) {
            throw GdiCaptureError(kBadHandle);
        }
        state.showing = shapeVisible_;
        moved_ = false;
        lastQueryMs_ = nowMs;
        last_ = state;
        // Events read along with the replies wait in the queue, not on the connection.
        queued_ = XEventsQueued(display, QueuedAlready) > 0;
        return state;
    } catch (...) {
        connection_.reset();  // a broken connection is not used again
        throw;
    }
}

CursorState readX11Cursor(X11Connection& connection) {
    Display* display = connection.display();
    int eventBase = 0;
    int errorBase = 0;
    CursorState state;
    if (XFixesQueryExtension(display, &eventBase, &errorBase)) {
        XFixesCursorImage* image = XFixesGetCursorImage(display);
        if (image == nullptr)
            throw GdiCaptureError(kBadHandle);
        state.x = image->x;
        state.y = image->y;
        state.showing = true;
        XFree(image);
        return state;
    }
    Window root = 0;
    Window child = 0;
    int winX = 0;
    int winY = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(display, DefaultRootWindow(display), &root, &child, &state.x, &state.y,
                       &winX, &winY, &mask)) {
        throw GdiCaptureError(kBadHandle);
    }
    state.showing = true;
    return state;
}

}  // namespace qb
