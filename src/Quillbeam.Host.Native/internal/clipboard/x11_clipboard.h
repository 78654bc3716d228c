// The X11 clipboard backend: the CLIPBOARD selection through a connection and a hidden window of
// its own. Built into the X11 platform target; this header carries no X11 header.
#pragma once

#include <memory>

#include "clipboard/clipboard_backend.h"

namespace qb {
class X11Connector;
}

namespace qb::clipboard {

// Connects through `connector` (which must outlive the backend) and creates the window; throws when
// there is no X display or it lacks the XFixes extension.
std::unique_ptr<ClipboardBackend> makeX11Clipboard(X11Connector& connector);

}  // namespace qb::clipboard
