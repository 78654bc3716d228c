// A small X client for tests and benchmarks that records the input it receives: one focused,
// override-redirect window over the whole screen that selects pointer motion, buttons and keys.
// Keys are recorded with the keysym the client's keymap gives them at that moment and the
// character that keysym types, as any X program would read them.
//
// Threading: the recorder reads on a thread of its own from the start, as a live application
// does, so that a key is looked up with the keymap of its moment even while the test waits for
// something else (a host that types through spare keycodes remaps them meanwhile and restores
// them when its session ends). Its members may be called from any thread. This header carries
// no X11 header.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct _XDisplay;

namespace qb::test {

struct RecordedInput {
    enum class Type { kMotion, kButtonPress, kButtonRelease, kKeyPress, kKeyRelease };
    Type type = Type::kMotion;
    int x = 0;  // root coordinates
    int y = 0;
    unsigned button = 0;  // X button
    unsigned keycode = 0;
    unsigned long keysym = 0;  // after the modifiers in force
    uint32_t character = 0;    // the Unicode character the keysym types, 0 for none
    uint64_t micros = 0;       // monotonic microseconds at reading
};

class X11InputRecorder {
public:
    // Opens `display`, maps the window, focuses it and waits until it is viewable.
    explicit X11InputRecorder(const std::string& display);
    ~X11InputRecorder();
    X11InputRecorder(const X11InputRecorder&) = delete;
    X11InputRecorder& operator=(const X11InputRecorder&) = delete;

    // Reads events until `done` holds for what was recorded or `timeout` has passed; returns
    // whether it held.
    bool waitUntil(const std::function<bool(const std::vector<RecordedInput>&)>& done,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Round trip to the server, then reads everything it has sent.
    void sync();
    std::vector<RecordedInput> events() const;
    void clear();
    // The characters of the recorded key presses, as UTF-8.
    std::string typed() const;
    size_t count(RecordedInput::Type type) const;

private:
    void read();  // with mutex_ held
    void readAlong();

    _XDisplay* display_ = nullptr;
    unsigned long window_ = 0;
    // The display connection and events_; recursive, for a wait whose condition asks again.
    mutable std::recursive_mutex mutex_;
    std::vector<RecordedInput> events_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

// The Unicode character a keysym types (Latin-1 and the Unicode keysym range), else 0.
uint32_t keysymCharacter(unsigned long keysym);
// UTF-8 of one scalar value.
std::string utf8(uint32_t scalar);

}  // namespace qb::test
