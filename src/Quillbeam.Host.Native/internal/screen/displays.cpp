/*
 * Holds the selection rules over plain display lists: bounds for capture, case-insensitive name
 * matching, the initial choice, finding a display again, the capped session list with its packet
 * fields, and switching the selection. Nothing here enumerates displays; callers pass the lists
 * in.
 */
#include "screen/displays.h"

#include <stdexcept>

namespace qb {

bool usableForCapture(const DisplayRect& rect) noexcept {
    const int64_t w = rect.width();
    const int64_t h = rect.height();
    // Width and height are int64, so right - left cannot overflow, and reversed edges give a width
    // below 1. 16384 x 4096 is exactly the 67,108,864-pixel cap, so 16384 x 4097 fails on area
    // alone.
    return w >= 1 && h >= 1 && w <= 16384 && h <= 16384 && w * h <= 67'108'864;
}

void checkCaptureSize(const DisplayTarget& target) {
    if (!usableForCapture(target.rect))
        throw std::runtime_error(kDisplayTooLarge);
}

bool sameDisplayName(const std::string& a, const std::string& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Only ASCII capitals fold; every other byte must match exactly.
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

std::vector<DisplayTarget> syntheticDisplays() {
    return {{"fixture-primary", {0, 0, 640, 360}, true},
            {"fixture-secondary", {-800, 0, 0, 450}, false}};
}

DisplayTarget chooseInitialFrom(const std::vector<DisplayTarget>& displays,
                                const std::string& wanted) {
    // A wanted name never falls back to the primary. With an empty list this throws
    // kDisplayUnavailable, not kCannotEnumerateDisplays.
    if (!wanted.empty()) {
        for (const auto& d : displays) {
            if (sameDisplayName(d.name, wanted))
                return d;
        }
        throw std::runtime_error(kDisplayUnavailable);
    }
    if (displays.empty())
        throw std::runtime_error(kCannotEnumerateDisplays);
    for (const auto& d : displays) {
        if (d.primary)
            return d;
    }
    return displays.front();
}

DisplayTarget refindIn(const std::vector<DisplayTarget>& displays, const DisplayTarget& target) {
    for (const auto& d : displays) {
        if (sameDisplayName(d.name, target.name))
            return d;
    }
    throw std::runtime_error(kDisplayUnavailable);
}

DisplayList makeListFrom(std::vector<DisplayTarget> displays, const std::string& wanted) {
    if (displays.empty())
        throw std::runtime_error(kCannotEnumerateDisplays);
    // Truncation comes before matching, so a wanted display past the 16th throws
    // kDisplayUnavailable.
    if (displays.size() > kMaxDisplays)
        displays.resize(kMaxDisplays);
    DisplayList list;
    bool found = false;
    // The loop does not break, so the last match wins. With an empty name and no primary, selected
    // stays 0 and nothing throws.
    for (size_t i = 0; i < displays.size(); ++i) {
        const bool match =
            wanted.empty() ? displays[i].primary : sameDisplayName(displays[i].name, wanted);
        if (match) {
            list.selected = static_cast<uint32_t>(i);
            found = true;
        }
    }
    if (!wanted.empty() && !found)
        throw std::runtime_error(kDisplayUnavailable);
    list.displays = std::move(displays);
    return list;
}

DisplayListFields listPacket(const DisplayList& list) {
    DisplayListFields fields;
    fields.selected = list.selected;
    for (size_t i = 0; i < list.displays.size(); ++i) {
        const auto& d = list.displays[i];
        fields.entries.push_back({static_cast<uint32_t>(i), static_cast<uint32_t>(d.rect.width()),
                                  static_cast<uint32_t>(d.rect.height()), d.primary});
    }
    return fields;
}

bool switchDisplay(DisplayList& list, uint32_t index, uint32_t requestNumber,
                   const std::vector<DisplayTarget>& fresh) {
    if (index >= list.displays.size())
        return false;
    auto& stored = list.displays[index];
    for (const auto& d : fresh) {
        // Names are compared exactly here, unlike refindIn's case-insensitive match.
        // switchAnnounced is left untouched.
        if (d.name == stored.name) {
            stored.rect = d.rect;
            stored.primary = d.primary;
            list.selected = index;
            list.switchDone = requestNumber;
            return true;
        }
    }
    return false;
}

}  // namespace qb
