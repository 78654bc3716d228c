/*
 * Routes the session's capture and input to the locked desktop's bridge while
 * LockedDesktop::serving() is true, and to the platform's own services otherwise. The capture
 * wrapper checks serving() on each call and hands out a BridgeFrameSource, which copies bridge
 * pictures into the worker's pixel buffer. The input wrapper decides its route only in lookUp.
 * While bridged, it re-encodes each event as an input packet with its own sequence numbers and
 * queues them until flush sends them through LockedDesktop. LockedDesktop keeps the last picture
 * size under its mutex and records the code and error of any bridge failure before rethrowing it.
 */
#include "input/locked_desktop.h"

#include <cstring>
#include <stdexcept>

#include "core/errors.h"
#include "input/input_packet.h"
#include "screen/displays.h"

namespace qb {
namespace {

// The message of the runtime_error that ends a capture run once the bridge stops serving.
constexpr const char* kLockedDesktopLeft = "Locked desktop no longer shown";

// A picture must be non-empty with exactly four bytes per pixel. For example, 1024x768 needs
// 3,145,728 bytes.
void checkPicture(const prelogon::BridgePicture& picture) {
    const uint64_t pixels = uint64_t{picture.width()} * picture.height();
    if (picture.width() == 0 || picture.height() == 0 || pixels * 4 != picture.pixels.size())
        throwInvalidProtocolData();
}

// Frames of the locked display. A capture after the bridge stopped serving, or of another size,
// ends the capture run, so the worker starts again with the right source.
class BridgeFrameSource final : public FrameSource {
public:
    BridgeFrameSource(std::shared_ptr<LockedDesktop> locked, DisplayRect rect)
        : locked_(std::move(locked)), rect_(rect) {}

    BackendDescription describe() const override {
        return {static_cast<uint32_t>(BackendKind::kFallback), 2, false, 0, 0, 0, false};
    }
    bool capture(std::span<uint32_t> pixels, const std::function<bool()>& cancel) override {
        // Cancellation is checked before anything is asked of the bridge.
        if (cancel && cancel())
            throw CaptureCancelled();
        if (!locked_->serving())
            throw std::runtime_error(kLockedDesktopLeft);
        const prelogon::BridgePicture picture = locked_->capture();
        // Another size: nothing new here; the worker's next look-up finds the new rectangle.
        if (int64_t{picture.width()} != rect_.width() ||
            int64_t{picture.height()} != rect_.height() ||
            pixels.size() * 4 != picture.pixels.size())
            return false;
        // Each pixel's four bytes are copied as one native-order word; memcpy avoids an unaligned
        // read. The top byte is then forced to 0xFF.
        for (size_t i = 0; i < pixels.size(); ++i) {
            uint32_t bgra = 0;
            std::memcpy(&bgra, picture.pixels.data() + i * 4, 4);
            pixels[i] = bgra | 0xFF000000u;
        }
        return true;
    }

private:
    std::shared_ptr<LockedDesktop> locked_;
    DisplayRect rect_;
};

class LockedDesktopCapture final : public CaptureServices {
public:
    LockedDesktopCapture(std::unique_ptr<CaptureServices> normal,
                         std::shared_ptr<LockedDesktop> locked)
        : normal_(std::move(normal)), locked_(std::move(locked)) {}

    std::unique_ptr<FrameSource> makeSource(const DisplayTarget& target, bool secureDesktop,
                                            bool forceFallback) override {
        // serving() is read when the source is made. A BridgeFrameSource then throws
        // kLockedDesktopLeft once serving ends.
        if (locked_->serving())
            return std::make_unique<BridgeFrameSource>(locked_, target.rect);
        return normal_->makeSource(target, secureDesktop, forceFallback);
    }
    DisplayTarget lookUp(const DisplayTarget& target) override {
        if (locked_->serving())
            return {target.name, locked_->rect(), target.primary};
        return normal_->lookUp(target);
    }
    CursorState readCursor() override {
        // The locked desktop's pointer is drawn into its picture, if at all.
        if (locked_->serving())
            return {};
        return normal_->readCursor();
    }
    // Passed through unchanged, serving or not.
    bool fallbackTestSwitch(int64_t nowUnixMs) override {
        return normal_->fallbackTestSwitch(nowUnixMs);
    }

private:
    std::unique_ptr<CaptureServices> normal_;
    std::shared_ptr<LockedDesktop> locked_;
};

// Position in the locked display's 0..65535 scale of a pixel of that display. The service maps
// it back with round((size - 1) * x / 65535), which gives the same pixel again.
uint32_t toScale(int64_t pixel, int64_t size) {
    // Pixels at or before 0 pin to 0, and those at or past the last pixel pin to 65535. Example
    // with size 1920 and pixel 959: 959*65535/1919 gives 32750, and 1919*32750/65535 is about
    // 958.99, which rounds back to 959.
    if (size <= 1 || pixel <= 0)
        return 0;
    if (pixel >= size - 1)
        return kMaxInputPosition;
    return static_cast<uint32_t>(divideRoundHalfEven(
        static_cast<uint64_t>(pixel) * kMaxInputPosition, static_cast<uint64_t>(size - 1)));
}

class LockedDesktopInput final : public InputInjector {
public:
    LockedDesktopInput(std::unique_ptr<InputInjector> normal, std::shared_ptr<LockedDesktop> locked)
        : normal_(std::move(normal)), locked_(std::move(locked)) {}

    // While bridged, the desktop is only the locked display, so Input maps positions within it.
    DisplayRect desktop() override { return bridged_ ? rect_ : normal_->desktop(); }
    DisplayTarget lookUp(const DisplayTarget& target) override {
        // bridged_ holds for every call until the next lookUp, so one packet's events all go the
        // same way even if serving changes meanwhile.
        bridged_ = locked_->serving();
        if (!bridged_)
            return normal_->lookUp(target);
        rect_ = locked_->rect();
        return {target.name, rect_, target.primary};
    }
    void moveTo(PointerPosition position) override {
        if (!bridged_)
            return normal_->moveTo(position);
        // The position is kept because button and wheel records carry the pointer's scaled
        // position instead of their own.
        position_ = position;
        add(InputKind::kMove, 0, x(), y(), 0);
    }
    void button(uint32_t button, bool pressed) override {
        if (!bridged_)
            return normal_->button(button, pressed);
        add(InputKind::kButton, pressed ? kInputPressed : 0, x(), y(), button);
    }
    void wheel(int32_t delta, bool horizontal) override {
        // The record format has no horizontal field, so a horizontal wheel goes to the normal
        // injector even while bridged.
        if (!bridged_ || horizontal)
            return normal_->wheel(delta, horizontal);
        add(InputKind::kWheel, 0, x(), y(), static_cast<uint32_t>(delta));
    }
    void key(uint32_t virtualKey, bool extended, bool pressed) override {
        if (!bridged_)
            return normal_->key(virtualKey, extended, pressed);
        const uint16_t flags =
            static_cast<uint16_t>((pressed ? kInputPressed : 0) | (extended ? kInputExtended : 0));
        add(InputKind::kKey, flags, virtualKey, 0, 0);
    }
    void text(uint32_t scalar) override {
        if (!bridged_)
            return normal_->text(scalar);
        add(InputKind::kText, 0, scalar, 0, 0);
    }
    void flush() override {
        if (!bridged_)
            return normal_->flush();
        std::vector<Bytes> records;
        // The queue is emptied before sending, so if a send throws, the remaining records are
        // dropped, not resent later.
        records.swap(records_);
        try {
            for (const Bytes& record : records)
                locked_->sendInput(record);
        } catch (const prelogon::DesktopBridgeFailure& failure) {
            // The bridge's error becomes the NativeInputBlocked value, and any other exception
            // becomes 0. LockedDesktop has already noted a bridge failure.
            throw NativeInputBlocked(failure.error);
        } catch (const std::exception&) {
            throw NativeInputBlocked(0);
        }
    }

private:
    // Converts the pointer to the locked display's own coordinates, then to the 0..65535 scale.
    uint32_t x() const { return toScale(int64_t{position_.x} - rect_.left, rect_.width()); }
    uint32_t y() const { return toScale(int64_t{position_.y} - rect_.top, rect_.height()); }
    void add(InputKind kind, uint16_t flags, uint32_t a, uint32_t b, uint32_t c) {
        // buildInputPacket checks each record, so an out-of-range key code throws here. The
        // sequence starts at 1 and keeps rising across flushes.
        records_.push_back(buildInputPacket({kind, flags, ++sequence_, a, b, c}));
    }

    std::unique_ptr<InputInjector> normal_;
    std::shared_ptr<LockedDesktop> locked_;
    bool bridged_ = false;  // where the packet in hand goes, fixed by its lookUp
    DisplayRect rect_;
    PointerPosition position_;
    int64_t sequence_ = 0;
    std::vector<Bytes> records_;
};

}  // namespace

LockedDesktop::LockedDesktop(std::shared_ptr<prelogon::DesktopBridgeClient> client)
    : client_(std::move(client)) {}

template <class Request>
auto LockedDesktop::noting(Request request) -> decltype(request()) {
    try {
        // Stores the error and then the code, and rethrows the same exception object.
        return request();
    } catch (const prelogon::DesktopBridgeFailure& failure) {
        failureError_.store(failure.error);
        failureCode_.store(failure.code);
        throw;
    }
}

prelogon::BridgePicture LockedDesktop::capture() {
    prelogon::BridgePicture picture = noting([this] { return client_->capture(); });
    checkPicture(picture);
    // The lock covers only the size update, not the bridge request, so a slow capture does not
    // hold up rect().
    std::lock_guard lock(mutex_);
    width_ = picture.width();
    height_ = picture.height();
    return picture;
}

DisplayRect LockedDesktop::rect() {
    {
        std::lock_guard lock(mutex_);
        // A width of 0 means no picture yet, because checkPicture refuses zero-width pictures.
        if (width_ != 0)
            return {0, 0, static_cast<int32_t>(width_), static_cast<int32_t>(height_)};
    }
    // Captured outside the lock; capture() stores the size for later calls. The pixels themselves
    // are discarded.
    const prelogon::BridgePicture picture = capture();
    return {0, 0, static_cast<int32_t>(picture.width()), static_cast<int32_t>(picture.height())};
}

void LockedDesktop::sendInput(ByteView record) {
    // The view is captured by value and used synchronously inside noting, while the caller's bytes
    // are still alive.
    noting([this, record] { client_->sendInput(record); });
}

std::unique_ptr<CaptureServices> composeLockedDesktopCapture(
    std::unique_ptr<CaptureServices> normal, std::shared_ptr<LockedDesktop> locked) {
    return std::make_unique<LockedDesktopCapture>(std::move(normal), std::move(locked));
}

std::unique_ptr<InputInjector> composeLockedDesktopInput(std::unique_ptr<InputInjector> normal,
                                                         std::shared_ptr<LockedDesktop> locked) {
    return std::make_unique<LockedDesktopInput>(std::move(normal), std::move(locked));
}

}  // namespace qb
