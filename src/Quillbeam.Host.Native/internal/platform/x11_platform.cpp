/*
 * Supplies the X11 platform's backends, and hands the platform's one counting connector to every
 * one that touches the X server, so each connection opened through them is counted. Display lists
 * use a short-lived connection per call. A capture-services object keeps one connection for
 * display lookups and pointer reads, drops it after any failure and reconnects on next use. Input,
 * clipboard and cursor watching receive the connector itself, and the consent question becomes a
 * zenity dialog.
 */
#include "platform/x11_platform.h"

#include <stdexcept>

#include "clipboard/x11_clipboard.h"
#include "core/errors.h"
#include "input/native_desktop_api.h"
#include "input/x11_input.h"
#include "platform/zenity_consent_prompt.h"
#include "screen/x11_backends.h"

namespace qb {
namespace {

// A connection for reading the display list: no X display is "Cannot enumerate displays".
std::unique_ptr<X11Connection> connectForDisplays(X11Connector& connector) {
    // Only the no-display failure is renamed; any other exception from connect passes through
    // unchanged.
    try {
        return connector.connect();
    } catch (const GdiCaptureError&) {
        throw std::runtime_error(kCannotEnumerateDisplays);
    }
}

class X11Capture final : public CaptureServices {
public:
    explicit X11Capture(X11Connector& connector) : connector_(connector) {}

    std::unique_ptr<FrameSource> makeSource(const DisplayTarget& target, bool secureDesktop,
                                            bool forceFallback) override {
        // On the secure desktop the fallback source is made whatever forceFallback says.
        if (secureDesktop)
            return makeX11FallbackSource(target, false, connector_);
        return createX11FrameSource(target, forceFallback, connector_);
    }

    DisplayTarget lookUp(const DisplayTarget& target) override {
        std::vector<DisplayTarget> displays;
        try {
            if (!connection_)
                connection_ = connectForDisplays(connector_);
            displays = x11Displays(*connection_);
        } catch (const std::exception&) {
            // A connection that failed once is not trusted again: the next lookup reconnects.
            connection_.reset();
            throw;
        }
        return refindIn(displays, target);
    }

    CursorState readCursor() override {
        try {
            // Shares connection_ with lookUp; a failed read drops it, so the next lookup or read
            // reconnects.
            return readX11Cursor(connection());
        } catch (const std::exception&) {
            connection_.reset();
            throw;
        }
    }

    bool fallbackTestSwitch(int64_t nowUnixMs) override {
        return fallbackTestSwitchActive(nowUnixMs);
    }

private:
    X11Connection& connection() {
        if (!connection_)
            connection_ = connector_.connect();
        return *connection_;
    }

    X11Connector& connector_;
    std::unique_ptr<X11Connection> connection_;
};

}  // namespace

std::vector<DisplayTarget> X11Platform::enumerateDisplays() {
    // The connection closes when this returns, so each call costs one counted connection.
    const std::unique_ptr<X11Connection> connection = connectForDisplays(connector_);
    return x11Displays(*connection);
}

std::unique_ptr<CaptureServices> X11Platform::openCapture() {
    return std::make_unique<X11Capture>(connector_);
}

std::unique_ptr<CursorReader> X11Platform::openCursorReader() {
    return std::make_unique<X11CursorWatch>(connector_);
}

std::unique_ptr<NativeDesktopApi> X11Platform::openDesktopAccess() {
    // X11 has one input desktop; the follower's own primitives describe it.
    return std::make_unique<NativeDesktopApi>();
}

std::unique_ptr<InputInjector> X11Platform::openInputInjector() {
    return makeXTestInjector(connector_);
}

std::unique_ptr<clipboard::ClipboardBackend> X11Platform::openClipboard() {
    return clipboard::makeX11Clipboard(connector_);
}

std::unique_ptr<ConsentPrompt> X11Platform::askUser(const ConsentQuestion& question) {
    return openZenityPrompt(question);
}

}  // namespace qb
