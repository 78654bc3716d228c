// The CLIPBOARD selection on X11 (ICCCM): the change counter counts the owner changes that XFixes
// reports; text is read and served as UTF8_STRING (STRING, Latin-1, is read as a fallback); file
// lists as text/uri-list and x-special/gnome-copied-files. Data above kIncrChunk goes out through
// the INCR protocol, and INCR transfers from other owners are read.
// Project headers come before Xlib's, whose macros (None, Status, Bool) break them.
#include "clipboard/x11_clipboard.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <list>
#include <optional>
#include <stdexcept>

#include "clipboard/clip_offer.h"
#include "core/errors.h"
#include "platform/x11_connection.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xfixes.h>
// clang-format on

namespace qb::clipboard {
namespace {

// Largest property written in one piece; larger data goes out through INCR.
constexpr size_t kIncrChunk = 262144;
// How long a local program may take for one step of a transfer.
constexpr auto kStepTimeout = std::chrono::seconds(3);
// A file list (text/uri-list) read from another program is at most this large.
constexpr size_t kMaxFileListBytes = 10000 * (3 * 4096 + 16);

using SteadyTime = std::chrono::steady_clock::time_point;

// The atoms are interned once, in the constructor, in the order of its name list. `property` names
// the own window's transfer property, and `stamp` names the property that is appended to in order
// to get a server time.
struct Atoms {
    Atom clipboard, targets, timestamp, multiple, utf8, textPlainUtf8, uriList, gnomeCopied, incr,
        property, stamp;
};

// An INCR transfer to one requestor: the next chunk goes out when it deleted the previous one.
struct Outgoing {
    // `offset` counts the bytes already written. `deadline` moves forward at each step, and
    // expireTransfers() drops a transfer that passes it.
    Window requestor = 0;
    Atom property = 0;
    Atom type = 0;
    std::string data;
    size_t offset = 0;
    bool finished = false;  // the closing zero-length piece was written
    SteadyTime deadline;
};

// Uses its own connection, a hidden window that owns the selection and receives the replies, and
// the content it published. Events are handled only inside the public calls, through drain() and
// waitForEvent().
class X11Clipboard final : public ClipboardBackend {
public:
    explicit X11Clipboard(X11Connector& connector) : connection_(connector.connect()) {
        Display* d = display();
        int errorBase = 0;
        // The change counter rests on XFixes owner notices, so the backend refuses to work without
        // the extension.
        if (!XFixesQueryExtension(d, &fixesEvent_, &errorBase))
            throw std::runtime_error("XFixes is missing");
        const char* names[] = {"CLIPBOARD",      "TARGETS",
                               "TIMESTAMP",      "MULTIPLE",
                               "UTF8_STRING",    "text/plain;charset=utf-8",
                               "text/uri-list",  "x-special/gnome-copied-files",
                               "INCR",           "QUILLBEAM_CLIPBOARD",
                               "QUILLBEAM_STAMP"};
        Atom atoms[std::size(names)];
        // Interns all the names in one round trip; passing False creates any atom that does not
        // exist yet.
        XInternAtoms(d, const_cast<char**>(names), static_cast<int>(std::size(names)), False,
                     atoms);
        atoms_ = {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5],
                  atoms[6], atoms[7], atoms[8], atoms[9], atoms[10]};
        XSetWindowAttributes attributes{};
        attributes.event_mask = PropertyChangeMask;
        // A 1x1 InputOnly window that is not mapped here. PropertyChangeMask brings the
        // PropertyNotify events that serverTime() and INCR reads wait for.
        window_ = XCreateWindow(d, DefaultRootWindow(d), -10, -10, 1, 1, 0, CopyFromParent,
                                InputOnly, CopyFromParent, CWEventMask, &attributes);
        // A new owner, a destroyed owner window and a closed owner client each raise the counter
        // in dispatch().
        XFixesSelectSelectionInput(d, window_, atoms_.clipboard,
                                   XFixesSetSelectionOwnerNotifyMask |
                                       XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
        // Waits for the server, so errors caused by the requests above are reported here.
        if (connection_->syncErrors())
            throw std::runtime_error("The clipboard window cannot be made");
    }

    ~X11Clipboard() override {
        // The window is destroyed only while the connection is alive; the second sync collects
        // whatever that request caused.
        if (!connection_->syncErrors().lost)
            XDestroyWindow(display(), window_);
        connection_->syncErrors();
    }

    uint64_t sequence() const override { return sequence_; }

    void pump(int timeoutMs) override {
        checkConnection();
        drain();
        // Polls only when Xlib holds no queued event, because events already read into its queue
        // do not make the socket readable.
        if (XPending(display()) == 0) {
            pollfd fd{ConnectionNumber(display()), POLLIN, 0};
            ::poll(&fd, 1, timeoutMs);
        }
        drain();
        // Each pump ends by dropping INCR transfers whose requestor has stalled.
        expireTransfers();
    }

    LocalContent read() override {
        checkConnection();
        // Drains first, so ownership changes already queued are counted before the owner is asked.
        drain();
        LocalContent content;
        const Window owner = XGetSelectionOwner(display(), atoms_.clipboard);
        if (owner == window_) {
            content.own = true;
            return content;
        }
        if (owner == None)
            return content;
        std::vector<Atom> targets;
        // TARGETS come back as 32-bit items that Xlib stores as longs, the size of an Atom. A
        // refused TARGETS request leaves the list empty.
        if (const auto list = convert(atoms_.targets, 4 * 4096)) {
            const size_t count = list->size() / sizeof(Atom);
            targets.resize(count);
            std::memcpy(targets.data(), list->data(), count * sizeof(Atom));
        }
        const auto offered = [&](Atom target) {
            return std::find(targets.begin(), targets.end(), target) != targets.end();
        };
        // text/uri-list is tried before the GNOME list, and the first one the owner offers
        // decides.
        for (const auto& [target, gnome] :
             {std::pair{atoms_.uriList, false}, std::pair{atoms_.gnomeCopied, true}}) {
            if (!offered(target))
                continue;
            const auto list = convert(target, kMaxFileListBytes);
            // A list that cannot be read now is tried again later; a list that is read but fails
            // to parse is refused for good.
            if (!list)
                throw std::runtime_error("The file list cannot be read");
            try {
                content.files = parseFileList(*list, gnome);
            } catch (const std::exception& e) {
                throw ContentRefused(e.what());
            }
            return content;
        }
        std::optional<std::string> text;
        // An owner that lists no targets is still asked for UTF8_STRING.
        if (targets.empty() || offered(atoms_.utf8))
            text = convert(atoms_.utf8, kMaxCapturedTextBytes);
        if (!text && offered(XA_STRING)) {
            text = convert(XA_STRING, kMaxCapturedTextBytes);
            if (text)
                text = latin1ToUtf8(*text);
        }
        if (text)
            content.text = text->substr(0, text->find('\0'));
        return content;
    }

    uint64_t writeText(const std::string& utf8) override {
        text_ = utf8;
        // Text replaces any published file list, dropping both the renderer and its cached result.
        render_ = nullptr;
        rendered_.reset();
        return own(Content::kText);
    }

    uint64_t publishFiles(FileRenderer render) override {
        text_.clear();
        render_ = std::move(render);
        rendered_.reset();
        return own(Content::kFiles);
    }

    bool holdsPublishedFiles() const override { return content_ == Content::kFiles; }

    uint64_t withdrawFiles() override {
        // The renderer and its cache are forgotten in every case. The clipboard is emptied only
        // when this window still owns it with a file list.
        render_ = nullptr;
        rendered_.reset();
        if (content_ != Content::kFiles)
            return sequence_;
        content_ = Content::kNone;
        if (XGetSelectionOwner(display(), atoms_.clipboard) != window_)
            return sequence_;
        ownerSeenAt_.reset();
        // Releases the selection with the time of the own change, since the server ignores a
        // request whose time is earlier than the last change. Resetting ownerSeenAt_ lets the
        // notice of owner None record the counter.
        XSetSelectionOwner(display(), atoms_.clipboard, None, ownedSince_);
        syncAndDrain();
        return ownerSeenAt_.value_or(sequence_);
    }

private:
    enum class Content { kNone, kText, kFiles };

    Display* display() const { return connection_->display(); }

    void checkConnection() {
        if (connection_->takeErrors().lost)
            throw std::runtime_error("The X connection is lost");
    }

    // Takes ownership of the selection with a server time stamp (ICCCM forbids CurrentTime);
    // the counter at the notice of this change.
    uint64_t own(Content content) {
        checkConnection();
        const Time now = serverTime();
        ownerSeenAt_.reset();
        XSetSelectionOwner(display(), atoms_.clipboard, window_, now);
        // The server ignores a request with a stale time stamp without raising an error, so the
        // owner is read back to check.
        if (XGetSelectionOwner(display(), atoms_.clipboard) != window_) {
            content_ = Content::kNone;
            throw std::runtime_error("The clipboard cannot be taken");
        }
        // Kept for the TIMESTAMP target and to refuse requests older than this ownership.
        ownedSince_ = now;
        content_ = content;
        syncAndDrain();
        // Example: with the counter at 7, the own change's notice makes it 8 and sets ownerSeenAt_
        // to 8. Another program's notice in the same drain makes it 9, so 8 is returned and the
        // caller still sees a newer change.
        return ownerSeenAt_.value_or(sequence_);
    }

    // Once the server has handled everything sent, the notice of the own change is queued too.
    void syncAndDrain() {
        XSync(display(), False);
        drain();
    }

    void drain() {
        // Dispatches every event that can be read without blocking.
        while (XPending(display()) > 0) {
            XEvent event;
            XNextEvent(display(), &event);
            dispatch(event);
        }
    }

    // A time stamp from the server: the PropertyNotify of an empty append to the own window.
    Time serverTime() {
        // A zero-length append changes nothing, but it still produces a PropertyNotify that
        // carries the server's time.
        XChangeProperty(display(), window_, atoms_.stamp, XA_INTEGER, 32, PropModeAppend, nullptr,
                        0);
        XEvent event;
        if (!waitForEvent(event, [&](const XEvent& e) {
                return e.type == PropertyNotify && e.xproperty.window == window_ &&
                       e.xproperty.atom == atoms_.stamp;
            }))
            throw std::runtime_error("The X server does not answer");
        return event.xproperty.time;
    }

    // Dispatches events until one matches (it is returned, not dispatched) or the step times out.
    template <typename Match>
    bool waitForEvent(XEvent& found, Match match) {
        const SteadyTime deadline = std::chrono::steady_clock::now() + kStepTimeout;
        while (true) {
            while (XPending(display()) > 0) {
                XNextEvent(display(), &found);
                if (match(found))
                    return true;
                // Events that do not match are handled as usual, so requests for the own selection
                // are answered and owner changes are counted during the wait.
                dispatch(found);
            }
            // A lost connection throws here instead of waiting out the deadline.
            checkConnection();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd fd{ConnectionNumber(display()), POLLIN, 0};
            ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
            XFlush(display());
        }
    }

    void dispatch(const XEvent& event) {
        if (event.type == fixesEvent_ + XFixesSelectionNotify) {
            // Every notice counts, the backend's own changes included.
            ++sequence_;
            // The first notice after an own change is that change (the server reports changes in
            // order, and no other owner could come between the request and its notice).
            const auto& notice = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
            if (!ownerSeenAt_ && (notice.owner == window_ || notice.owner == None))
                ownerSeenAt_ = sequence_;
            return;
        }
        switch (event.type) {
            case SelectionClear:
                // Another client took the selection, so the content and any rendered list are
                // forgotten and later requests are refused.
                if (event.xselectionclear.selection == atoms_.clipboard &&
                    event.xselectionclear.window == window_) {
                    content_ = Content::kNone;
                    render_ = nullptr;
                    rendered_.reset();
                }
                return;
            case SelectionRequest:
                answer(event.xselectionrequest);
                return;
            case PropertyNotify:
                // A requestor that deletes a property is asking for the next INCR piece; deletions
                // on windows without a transfer find nothing to continue.
                if (event.xproperty.state == PropertyDelete)
                    continueTransfer(event.xproperty.window, event.xproperty.atom);
                return;
            default:
                return;
        }
    }

    // ---- Reading another program's selection ----

    // The selection converted to `target`, read whole (INCR included); nothing when the owner
    // refuses. Throws when it is larger than `limit` or the owner stops answering.
    std::optional<std::string> convert(Atom target, size_t limit) {
        // A stale value would be read as the answer, so the property is cleared before the
        // request.
        XDeleteProperty(display(), window_, atoms_.property);
        XConvertSelection(display(), atoms_.clipboard, target, atoms_.property, window_,
                          CurrentTime);
        XEvent event;
        if (!waitForEvent(event, [&](const XEvent& e) {
                return e.type == SelectionNotify && e.xselection.requestor == window_ &&
                       e.xselection.selection == atoms_.clipboard;
            }))
            throw std::runtime_error("The clipboard owner does not answer");
        // A property of None means the owner refused this target.
        if (event.xselection.property == None)
            return std::nullopt;
        Atom type = None;
        std::string data = takeProperty(limit, type);
        // If the type is not INCR, the whole value came in one piece. For INCR, the first value,
        // which is the announced size, is dropped.
        if (type != atoms_.incr)
            return data;
        // INCR: each deletion asks for the next piece; an empty piece ends the transfer.
        std::string whole;
        while (true) {
            if (!waitForEvent(event, [&](const XEvent& e) {
                    return e.type == PropertyNotify && e.xproperty.window == window_ &&
                           e.xproperty.atom == atoms_.property &&
                           e.xproperty.state == PropertyNewValue;
                }))
                throw std::runtime_error("The clipboard owner stopped sending");
            // Each piece may use only what the limit leaves. With a limit of 100 and 60 bytes
            // already read, 40 more are allowed, and a larger piece throws in takeProperty.
            const std::string piece = takeProperty(limit - whole.size(), type);
            if (piece.empty())
                return whole;
            whole += piece;
        }
    }

    // Reads and deletes the own window's transfer property.
    std::string takeProperty(size_t limit, Atom& type) {
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Asks for one long more than the limit needs, so a value over the limit shows up. A limit
        // of 10 asks for 3 longs (12 bytes): an 11-byte value comes back whole and fails the size
        // check, and a 20-byte value leaves `after` at 8.
        const long longs = static_cast<long>(limit / 4 + 1);
        // True deletes the property only when it was read whole; for an INCR sender that deletion
        // is the call for the next piece.
        if (XGetWindowProperty(display(), window_, atoms_.property, 0, longs, True, AnyPropertyType,
                               &type, &format, &items, &after, &data) != Success)
            throw std::runtime_error("The clipboard data cannot be read");
        // Xlib returns format-32 items as longs and format-16 items as shorts, so the byte count
        // depends on the format.
        const size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
        std::string out(reinterpret_cast<const char*>(data), data ? items * unit : 0);
        if (data)
            XFree(data);
        if (after != 0 || (format == 8 && out.size() > limit)) {
            // A property that was not read whole is not deleted by the read, so it is removed
            // here.
            XDeleteProperty(display(), window_, atoms_.property);
            throw ContentRefused(kInvalidProtocolData);
        }
        return out;
    }

    static std::string latin1ToUtf8(std::string_view latin1) {
        std::string out;
        for (const char c : latin1) {
            const auto byte = static_cast<unsigned char>(c);
            // Each Latin-1 byte is its own code point: 0xE9 becomes 0xC3 0xA9 (0xC0 | 3 and 0x80 |
            // 0x29).
            if (byte < 0x80) {
                out.push_back(c);
            } else {
                out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
                out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
            }
        }
        return out;
    }

    // ---- Serving the own selection ----

    void answer(const XSelectionRequestEvent& request) {
        // A reply is always sent; its property stays None unless the target was served.
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = request.display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // Obsolete clients name no property: the target's name is used.
        const Atom property = request.property == None ? request.target : request.property;
        // A request is refused when it is not for the CLIPBOARD owned by this window, when nothing
        // is held, or when its time comes before the current ownership.
        const bool ours = request.selection == atoms_.clipboard && request.owner == window_ &&
                          content_ != Content::kNone &&
                          (request.time == CurrentTime || request.time >= ownedSince_);
        if (ours && serve(request.requestor, property, request.target))
            reply.xselection.property = property;
        XSendEvent(display(), request.requestor, False, NoEventMask, &reply);
        XFlush(display());
    }

    bool serve(Window requestor, Atom property, Atom target) {
        Display* d = display();
        if (target == atoms_.targets) {
            // TARGETS lists the two meta targets, then the targets of the content held.
            std::vector<Atom> list = {atoms_.targets, atoms_.timestamp};
            if (content_ == Content::kText)
                list.insert(list.end(), {atoms_.utf8, atoms_.textPlainUtf8});
            else
                list.insert(list.end(), {atoms_.uriList, atoms_.gnomeCopied});
            XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(list.data()),
                            static_cast<int>(list.size()));
            return true;
        }
        if (target == atoms_.timestamp) {
            // The time stamp of the current ownership, as one 32-bit item.
            const long stamp = static_cast<long>(ownedSince_);
            XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&stamp), 1);
            return true;
        }
        std::string data;
        if (content_ == Content::kText &&
            (target == atoms_.utf8 || target == atoms_.textPlainUtf8)) {
            data = text_;
        } else if (content_ == Content::kFiles &&
                   (target == atoms_.uriList || target == atoms_.gnomeCopied)) {
            // When the renderer throws, this request is refused and rendered_ stays empty, so the
            // next request tries again.
            if (!rendered_) {
                // Rendered once per published list, when a program first asks for it.
                try {
                    rendered_ = render_();
                } catch (const std::exception&) {
                    return false;
                }
            }
            if (target == atoms_.gnomeCopied) {
                // The GNOME format is the word copy followed by one file URI per line.
                data = "copy";
                for (const std::string& path : *rendered_) {
                    data += '\n';
                    data += fileUri(path);
                }
            } else {
                data = uriList(*rendered_);
            }
        } else {
            return false;
        }
        if (data.size() <= kIncrChunk) {
            XChangeProperty(d, requestor, property, target, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(data.data()),
                            static_cast<int>(data.size()));
            return true;
        }
        // INCR: announce the size, then send a piece each time the requestor deleted the last.
        XSelectInput(d, requestor, PropertyChangeMask);
        const long size = static_cast<long>(data.size());
        // The INCR property holds the total size; the data follows once the requestor deletes it.
        XChangeProperty(d, requestor, property, atoms_.incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers_.push_back(Outgoing{requestor, property, target, std::move(data), 0, false,
                                      std::chrono::steady_clock::now() + kStepTimeout});
        return true;
    }

    void continueTransfer(Window window, Atom property) {
        for (auto it = transfers_.begin(); it != transfers_.end(); ++it) {
            if (it->requestor != window || it->property != property)
                continue;
            // The requestor deleted the closing empty piece, so the transfer is done and its
            // window is no longer watched.
            if (it->finished) {
                transfers_.erase(it);
                XSelectInput(display(), window, NoEventMask);
                return;
            }
            // Writes the next piece of up to kIncrChunk bytes. With 600000 bytes the pieces are
            // 262144, 262144 and 75712, followed by an empty piece that marks the end.
            const size_t size = std::min(kIncrChunk, it->data.size() - it->offset);
            XChangeProperty(display(), window, property, it->type, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(it->data.data() + it->offset),
                            static_cast<int>(size));
            it->offset += size;
            it->finished = size == 0;
            // Each piece gives the requestor a fresh kStepTimeout.
            it->deadline = std::chrono::steady_clock::now() + kStepTimeout;
            XFlush(display());
            return;
        }
    }

    void expireTransfers() {
        const SteadyTime now = std::chrono::steady_clock::now();
        for (auto it = transfers_.begin(); it != transfers_.end();) {
            // A requestor that deleted nothing in time is given up on and receives no further
            // pieces.
            if (it->deadline < now) {
                XSelectInput(display(), it->requestor, NoEventMask);
                it = transfers_.erase(it);
            } else {
                ++it;
            }
        }
        // A requestor that went away leaves errors on this connection; they are expected.
        connection_->takeErrors();
    }

    std::unique_ptr<X11Connection> connection_;
    Atoms atoms_{};
    int fixesEvent_ = 0;
    Window window_ = 0;
    uint64_t sequence_ = 0;
    // The counter at the notice of the backend's own latest change (own() and withdrawFiles()).
    std::optional<uint64_t> ownerSeenAt_;
    Content content_ = Content::kNone;
    // Holds CurrentTime until the first ownership.
    Time ownedSince_ = CurrentTime;
    std::string text_;
    FileRenderer render_;
    // The rendered list, kept until the content changes or the selection is lost.
    std::optional<std::vector<std::string>> rendered_;
    // One entry for each INCR transfer in progress; several requestors can be served at once.
    std::list<Outgoing> transfers_;
};

}  // namespace

// The factory that other code uses; the connector supplies the backend's own connection.
std::unique_ptr<ClipboardBackend> makeX11Clipboard(X11Connector& connector) {
    return std::make_unique<X11Clipboard>(connector);
}

}  // namespace qb::clipboard
