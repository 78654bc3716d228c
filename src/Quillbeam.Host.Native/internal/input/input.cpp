#include "input/input.h"

#include <algorithm>
#include <stdexcept>

#include "core/errors.h"
#include "core/thread_name.h"
#include "input/input_injector.h"
#include "input/native_desktop_api.h"

namespace qb {
namespace {

DisplayTarget primarySynthetic() {
    const std::vector<DisplayTarget> displays = syntheticDisplays();
    for (const DisplayTarget& display : displays) {
        if (display.primary)
            return display;
    }
    return displays.front();
}

DisplayRect syntheticDesktop() {
    DisplayRect all;
    bool first = true;
    for (const DisplayTarget& display : syntheticDisplays()) {
        const DisplayRect& r = display.rect;
        if (first) {
            all = r;
            first = false;
            continue;
        }
        all.left = std::min(all.left, r.left);
        all.top = std::min(all.top, r.top);
        all.right = std::max(all.right, r.right);
        all.bottom = std::max(all.bottom, r.bottom);
    }
    return all;
}

}  // namespace

NativeInputWorker::NativeInputWorker(std::unique_ptr<InputInjector> injector,
                                     std::unique_ptr<NativeDesktopApi> desktopApi)
    : injector_(std::move(injector)), desktopApi_(std::move(desktopApi)) {
    if (!injector_)
        throw std::invalid_argument("input worker without an injector");
    thread_ = std::thread([this] {
        nameThisThread("qb-input");
        loop();
    });
}

NativeInputWorker::~NativeInputWorker() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void NativeInputWorker::run(const std::function<void(InputInjector&)>& job) {
    auto work = std::make_shared<Work>();
    work->job = job;
    std::future<void> done = work->done.get_future();
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(work);
    }
    wake_.notify_one();
    done.get();
}

void NativeInputWorker::loop() {
    for (;;) {
        std::shared_ptr<Work> work;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !queue_.empty(); });
            if (queue_.empty())
                break;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            if (desktopApi_)
                desktopApi_->followInputDesktop();
            work->job(*injector_);
            work->done.set_value();
        } catch (...) {
            work->done.set_exception(std::current_exception());
        }
    }
    // The injector belongs to this thread: it goes (and gives back what it changed) here.
    injector_.reset();
    desktopApi_.reset();
}

Input::Input() : display_(primarySynthetic()) {}

Input::Input(std::unique_ptr<InputInjector> injector, std::unique_ptr<NativeDesktopApi> desktopApi)
    : worker_(std::make_unique<NativeInputWorker>(std::move(injector), std::move(desktopApi))) {}

Input::~Input() {
    release();
}

bool Input::applyConfirmed(ByteView message) {
    return applyConfirmed(parseInputPacket(message));
}

bool Input::applyConfirmed(const InputPacket& packet) {
    if (packet.kind == InputKind::kSecureAttention)
        throwInvalidProtocolData();
    std::lock_guard lock(mutex_);
    if (packet.sequence <= highest_)
        return false;
    highest_ = packet.sequence;
    if (!enabled_.load())
        return false;
    if (!worker_) {
        if (packet.positioned())
            mapInputPosition(packet.a, packet.b, display_.rect, syntheticDesktop());
        count(packet);
    } else {
        const DisplayTarget shown = display_;
        worker_->run([&](InputInjector& injector) { inject(injector, packet, shown); });
    }
    applied_.fetch_add(1);
    return true;
}

bool Input::acceptBarrier(ByteView message) {
    const InputPacket packet = parseInputPacket(message);
    if (packet.kind != InputKind::kSecureAttention)
        throwInvalidProtocolData();
    std::lock_guard lock(mutex_);
    if (packet.sequence <= highest_)
        return false;
    highest_ = packet.sequence;
    return true;
}

void Input::setDisplay(const DisplayTarget& target, int64_t sequence) {
    release();
    std::lock_guard lock(mutex_);
    display_ = target;
    highest_ = std::max(highest_, sequence);
}

void Input::release() noexcept {
    enabled_.store(false);
    try {
        std::lock_guard lock(mutex_);
        if (keys_.empty() && buttons_.empty())
            return;
        if (worker_) {
            worker_->run([this](InputInjector& injector) { letGo(injector); });
        } else {
            syntheticEvents_ += keys_.size() + buttons_.size();
        }
        keys_.clear();
        buttons_.clear();
    } catch (...) {
        // Failures while letting go are ignored: control ends either way.
        std::lock_guard lock(mutex_);
        keys_.clear();
        buttons_.clear();
    }
}

void Input::letGo(InputInjector& injector) {
    for (const uint32_t button : buttons_) {
        try {
            injector.button(button, false);
        } catch (...) {
        }
    }
    for (const auto& [virtualKey, extended] : keys_) {
        try {
            injector.key(virtualKey, extended, false);
        } catch (...) {
        }
    }
    try {
        injector.flush();
    } catch (...) {
    }
}

void Input::inject(InputInjector& injector, const InputPacket& packet, const DisplayTarget& shown) {
    DisplayTarget display;
    try {
        display = injector.lookUp(shown);
    } catch (const std::exception&) {
        // The shown display is gone: nothing may stay pressed on a desktop nobody sees.
        letGo(injector);
        keys_.clear();
        buttons_.clear();
        throw NativeInputBlocked(0);
    }
    if (packet.positioned())
        injector.moveTo(mapInputPosition(packet.a, packet.b, display.rect, injector.desktop()));
    switch (packet.kind) {
        case InputKind::kButton:
            injector.button(packet.c, packet.pressed());
            if (packet.pressed()) {
                buttons_.insert(packet.c);
            } else {
                buttons_.erase(packet.c);
            }
            break;
        case InputKind::kWheel:
            injector.wheel(packet.wheelDelta(), false);
            break;
        case InputKind::kKey:
            injector.key(packet.a, packet.extended(), packet.pressed());
            if (packet.pressed()) {
                keys_.insert({packet.a, packet.extended()});
            } else {
                keys_.erase({packet.a, packet.extended()});
            }
            break;
        case InputKind::kText:
            injector.text(packet.a);
            break;
        default:
            break;
    }
    injector.flush();
}

void Input::count(const InputPacket& packet) {
    switch (packet.kind) {
        case InputKind::kMove:
            syntheticEvents_ += 1;
            break;
        case InputKind::kButton:
        case InputKind::kWheel:
            syntheticEvents_ += 2;  // the move, then the button or wheel event
            break;
        case InputKind::kKey:
            syntheticEvents_ += 1;
            break;
        case InputKind::kText:
            syntheticEvents_ += packet.a > 0xFFFF ? 4 : 2;
            break;
        default:
            break;
    }
    if (packet.kind == InputKind::kButton) {
        if (packet.pressed()) {
            buttons_.insert(packet.c);
        } else {
            buttons_.erase(packet.c);
        }
    } else if (packet.kind == InputKind::kKey) {
        if (packet.pressed()) {
            keys_.insert({packet.a, packet.extended()});
        } else {
            keys_.erase({packet.a, packet.extended()});
        }
    }
}

int64_t Input::highestSequence() const {
    std::lock_guard lock(mutex_);
    return highest_;
}

uint64_t Input::syntheticEvents() const {
    std::lock_guard lock(mutex_);
    return syntheticEvents_;
}

DisplayTarget Input::display() const {
    std::lock_guard lock(mutex_);
    return display_;
}

size_t Input::heldKeys() const {
    std::lock_guard lock(mutex_);
    return keys_.size();
}

size_t Input::heldButtons() const {
    std::lock_guard lock(mutex_);
    return buttons_.size();
}

}  // namespace qb
