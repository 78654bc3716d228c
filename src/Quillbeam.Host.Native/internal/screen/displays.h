// Display targets: the displays of the host, the choice of the one to show, finding a chosen
// display again after a layout change, and the session's display list. The platform enumerates
// (Platform::enumerateDisplays, CaptureServices::lookUp; the X11 backend is x11_displays.cpp);
// every choice below works on a plain list so it runs without a desktop.
//
// Threading: free functions without shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qb {

struct DisplayRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t right = 0;   // exclusive
    int32_t bottom = 0;  // exclusive
    int64_t width() const { return int64_t{right} - left; }
    int64_t height() const { return int64_t{bottom} - top; }
    friend bool operator==(const DisplayRect&, const DisplayRect&) = default;
};

struct DisplayTarget {
    std::string
        name;  // the system's device name (RandR monitor name), the key for finding it again
    DisplayRect rect;
    bool primary = false;
    friend bool operator==(const DisplayTarget&, const DisplayTarget&) = default;
};

inline constexpr size_t kMaxDisplays = 16;
inline constexpr const char* kCannotEnumerateDisplays = "Cannot enumerate displays";
inline constexpr const char* kDisplayUnavailable = "Selected display is no longer available";
inline constexpr const char* kDisplayTooLarge = "Display too large";
inline constexpr const char* kInvalidDisplayGeometry = "Invalid display geometry";

// 1..16384 pixels per side and at most 67,108,864 pixels.
bool usableForCapture(const DisplayRect& rect) noexcept;
// Throws "Display too large" unless the display is usable for capture.
void checkCaptureSize(const DisplayTarget& target);
// ASCII case-insensitive equality of device names.
bool sameDisplayName(const std::string& a, const std::string& b) noexcept;

// The two fixed synthetic displays.
std::vector<DisplayTarget> syntheticDisplays();

// The initial choice from a list: the first display named `wanted` (case ignored), or with an empty
// name the first primary display, or the first display. Throws kDisplayUnavailable.
DisplayTarget chooseInitialFrom(const std::vector<DisplayTarget>& displays,
                                const std::string& wanted);
// The first display of `displays` carrying the target's name (case ignored), else
// kDisplayUnavailable.
DisplayTarget refindIn(const std::vector<DisplayTarget>& displays, const DisplayTarget& target);

struct DisplayList {
    std::vector<DisplayTarget> displays;
    uint32_t selected = 0;
    uint32_t switchDone = 0;
    uint32_t switchAnnounced = 0;
};

// The list of at most 16 of `displays`, the last one matching `wanted` selected (by name, case
// ignored; an empty name matches primary displays). kCannotEnumerateDisplays for an empty list,
// kDisplayUnavailable when a wanted name matches none.
DisplayList makeListFrom(std::vector<DisplayTarget> displays, const std::string& wanted);

struct DisplayListEntry {
    uint32_t index = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    bool primary = false;
};
struct DisplayListFields {
    uint32_t selected = 0;
    std::vector<DisplayListEntry> entries;
};
// The fields of the display-list packet.
DisplayListFields listPacket(const DisplayList& list);

// Carries out a switch to `index` of the list last sent against a fresh enumeration: the display
// whose name equals the stored name exactly takes the fresh rectangle and primary flag, becomes
// selected, and `requestNumber` is stored as switch done. Returns false (list unchanged) when the
// index is out of range or the display is gone.
bool switchDisplay(DisplayList& list, uint32_t index, uint32_t requestNumber,
                   const std::vector<DisplayTarget>& fresh);

}  // namespace qb
