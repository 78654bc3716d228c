// The C control interface: the handle registry and the nine entry points. This is the one place
// where failures become status codes; nothing thrown inside ever crosses it.
//
// Locks: the registry lock is held only to find or change an entry and is released before an
// instance lock is taken; an instance lock is held for a whole entry point (except destroy's wait
// for the runtime thread); inside it the host lock guards the host record's fields.
#include "quillbeam/host.h"

#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "channel/server_address.h"
#include "core/clock.h"
#include "core/json.h"
#include "core/thread_name.h"
#include "platform/platform_factory.h"
#include "runtime/host_record.h"
#include "runtime/host_runtime.h"

namespace qb {
namespace {

// The registry shares each instance through a shared_ptr, so a call that found it keeps it alive
// after destroyHost erases the entry; `destroyed` then turns such a late call away.
struct HostInstance {
    std::mutex lock;  // the instance lock
    // Set only by destroyHost under the instance lock; withHost checks it after taking that lock,
    // so a call that found the instance just before it was erased still gets
    // QB_STATUS_UNKNOWN_HANDLE.
    bool destroyed = false;
    HostRecord host;
};

struct Registry {
    std::mutex lock;
    // Starts at 1 and only grows, so 0 is never issued and no handle is reused; createHost refuses
    // once it reaches the uint64_t maximum instead of wrapping.
    uint64_t nextHandle = 1;
    std::map<uint64_t, std::shared_ptr<HostInstance>> hosts;
};

Registry& registry() {
    static Registry* instance = new Registry();  // never destroyed: entry points may run at exit
    return *instance;
}

// Returns a copy of the entry's pointer; the registry lock is released on return, before the
// caller takes the instance lock, keeping the lock order.
std::shared_ptr<HostInstance> findHost(uint64_t handle) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    const auto it = r.hosts.find(handle);
    return it == r.hosts.end() ? nullptr : it->second;
}

// Runs `body` on the instance under its lock; 3 for an unknown or destroyed handle, 7 for any
// failure.
template <class Body>
uint32_t withHost(uint64_t handle, Body&& body) noexcept {
    try {
        const std::shared_ptr<HostInstance> instance = findHost(handle);
        if (!instance) return QB_STATUS_UNKNOWN_HANDLE;
        std::lock_guard lock(instance->lock);
        // Checked again under the instance lock because destroyHost may have flagged the instance
        // between findHost and this point.
        if (instance->destroyed) return QB_STATUS_UNKNOWN_HANDLE;
        return body(instance->host);
    } catch (...) {
        return QB_STATUS_INTERNAL;
    }
}

// Callers hold host.lock while this walks `sessions`. Ended sessions and sessions without the
// control capability do not count.
bool controlSessionActive(HostRecord& host) {
    for (const auto& session : host.sessions) {
        if (!session->ended() && (session->capabilities() & kCapabilityControl) != 0) return true;
    }
    return false;
}

// Asks the host to stop: tells the sessions, sets the flag, denies a pending consent. Does not
// wait for the runtime thread.
void requestStop(HostRecord& host, bool explicitStop) {
    // stopHost passes explicitStop true, which also revokes control on each live session;
    // destroyHost passes false. Storing -1 marks a pending request decided, so getHostStatus stops
    // showing it and decideRequest refuses it.
    std::lock_guard lock(host.lock);
    for (const auto& session : host.sessions) {
        if (session->ended()) continue;
        if (explicitStop) session->revokeControl.store(true);
        session->requestStop();
    }
    host.stop.store(true);
    if (host.pending) host.decision.store(-1);
}

void startRuntime(HostRecord& host) {
    // A running host is left as it is. A thread that has already finished is joined before a new
    // one is assigned, since assigning to a joinable std::thread calls std::terminate.
    if (host.running.load()) return;
    if (host.runtimeThread.joinable()) host.runtimeThread.join();
    {
        std::lock_guard lock(host.lock);
        host.requestLoopBusy = false;
        host.hostActive = true;
    }
    host.stop.store(false);
    host.error.store(0);
    host.state.store(kStateStarting);
    host.events.post("starting", 1, 0);
    host.events.post("host_access_mode", host.directMode ? 0 : 1, 0);
    // Flags, state and the two events are set before `running` and the thread start, so the
    // runtime thread sees them in place from its first step.
    host.running.store(true);
    try {
        // Captures the host by reference; destroyHost joins this thread while it still holds the
        // instance's shared_ptr, so the record outlives the thread.
        host.runtimeThread = std::thread([&host] {
            nameThisThread("qb-runtime");
            HostRuntime(host).run();
        });
    } catch (...) {
        // Undoes `running` when the thread cannot be created and rethrows; startHost then records
        // kStateFailed.
        host.running.store(false);
        throw;
    }
}

}  // namespace
}  // namespace qb

using namespace qb;

extern "C" {

uint32_t createHost(const HostConfig* config, uint64_t* handle) {
    try {
        if (config == nullptr || handle == nullptr) return QB_STATUS_INVALID_ARGUMENT;
        if (config->recordSize != QB_HOST_CONFIG_SIZE) return QB_STATUS_INVALID_ARGUMENT;
        if (config->version != QB_HOST_CONFIG_VERSION) return QB_STATUS_UNSUPPORTED_VERSION;
        const uint32_t caps = config->capabilities;
        // Only the low three option bits may be set. At least one of view, files or tunnels is
        // required, and control or clipboard also need view: control alone fails, as does
        // clipboard plus files without view.
        if (config->options > 7 || caps > kKnownCapabilities ||
            (caps & (kCapabilityView | kCapabilityFiles | kCapabilityTunnels)) == 0 ||
            ((caps & (kCapabilityControl | kCapabilityClipboard)) != 0 &&
             (caps & kCapabilityView) == 0)) {
            return QB_STATUS_INVALID_CAPABILITIES;
        }
        // strnlen stops at the field's size; a length equal to it means no terminator inside the
        // field, so that string is refused, as is an empty one.
        const size_t length = strnlen(config->brokerUrl, sizeof config->brokerUrl);
        if (length == 0 || length >= sizeof config->brokerUrl) return QB_STATUS_INVALID_ARGUMENT;
        const std::string_view url(config->brokerUrl, length);
        try {
            // The converted text is discarded; any std::runtime_error from this conversion or from
            // parsing the address becomes QB_STATUS_INVALID_ARGUMENT, and only an address whose
            // path is exactly "/" is accepted.
            utf8ToWide(url);
            if (parseServerAddress(url, (config->options & kOptionPrivateBroker) != 0).path != "/") {
                return QB_STATUS_INVALID_ARGUMENT;
            }
        } catch (const std::runtime_error&) {
            return QB_STATUS_INVALID_ARGUMENT;
        }

        auto instance = std::make_shared<HostInstance>();
        HostRecord& host = instance->host;
        host.capabilities = caps;
        host.adaptiveStream = (config->options & kOptionAdaptiveStream) != 0;
        host.directMode = (config->options & kOptionDirectMode) != 0;
        host.privateBroker = (config->options & kOptionPrivateBroker) != 0;
        host.brokerAddress = std::string(url);
        host.settings = HostSettings::fromEnvironment();
        host.platform =
            createPlatform({host.settings.syntheticDisplays, host.settings.syntheticNoise});

        Registry& r = registry();
        std::lock_guard lock(r.lock);
        if (r.nextHandle == std::numeric_limits<uint64_t>::max()) return QB_STATUS_INTERNAL;
        const uint64_t issued = r.nextHandle++;
        // *handle is written only here, so on any failure the caller's value is left as it was.
        r.hosts.emplace(issued, std::move(instance));
        *handle = issued;
        return QB_STATUS_OK;
    } catch (...) {
        return QB_STATUS_INTERNAL;
    }
}

uint32_t startHost(uint64_t handle) {
    return withHost(handle, [](HostRecord& host) -> uint32_t {
        if (host.running.load()) return QB_STATUS_WRONG_STATE;
        const bool viewable = (host.capabilities & kCapabilityView) != 0;
        // A host without view can still start when it is in direct mode and offers tunnels.
        const bool tunnelsOnly = host.directMode && (host.capabilities & kCapabilityTunnels) != 0;
        if (!viewable && !tunnelsOnly) return QB_STATUS_INVALID_CAPABILITIES;
        try {
            startRuntime(host);
        } catch (...) {
            host.running.store(false);
            host.state.store(kStateFailed);
            return QB_STATUS_INTERNAL;
        }
        return QB_STATUS_OK;
    });
}

uint32_t getHostStatus(uint64_t handle, HostStatus* status) {
    if (status == nullptr) return QB_STATUS_INVALID_ARGUMENT;
    return withHost(handle, [status](HostRecord& host) -> uint32_t {
        std::lock_guard lock(host.lock);
        const bool running = host.running.load();
        const bool stopping = host.stop.load();
        // While the runtime is running with the stop flag set, kStateStopping is reported in place
        // of the stored state.
        status->state = running && stopping ? static_cast<uint32_t>(kStateStopping) : host.state.load();
        status->error = host.error.load();
        status->running = running ? 1 : 0;
        // The request fields are filled only while a request is pending, undecided, not stopping
        // and before its deadline; otherwise they keep whatever the caller's struct held.
        if (host.pending && !stopping && host.decision.load() == 0 &&
            unixMillisNow() < host.consentDeadlineUnixMs) {
            status->requestToken = host.requestToken;
            status->requestedCapabilities = host.requestedCapabilities;
        }
        status->transportKind = host.transportKind;
        status->sessionProgress = host.sessionProgress;
        status->inputProgress = host.inputProgress;
        status->controlStopped = host.controlStopped.load() ? 1 : 0;
        status->reserved = 0;
        return QB_STATUS_OK;
    });
}

uint32_t getHostCredentials(uint64_t handle, HostCredentials* credentials) {
    if (credentials == nullptr) return QB_STATUS_INVALID_ARGUMENT;
    return withHost(handle, [credentials](HostRecord& host) -> uint32_t {
        std::lock_guard lock(host.lock);
        if (!host.running.load() || host.stop.load() || host.hostId.empty()) {
            return QB_STATUS_WRONG_STATE;
        }
        const std::string& password = host.password.get();
        // Sizes are checked with >= so at least one byte of each field stays after the copied
        // text; the copy writes no terminator, so the bytes after the text are whatever the
        // caller's struct held.
        if (host.hostId.size() >= sizeof credentials->hostId ||
            password.size() >= sizeof credentials->password) {
            return QB_STATUS_INTERNAL;
        }
        std::memcpy(credentials->hostId, host.hostId.data(), host.hostId.size());
        std::memcpy(credentials->password, password.data(), password.size());
        return QB_STATUS_OK;
    });
}

uint32_t decideRequest(uint64_t handle, uint64_t requestToken, uint32_t requestedCapabilities,
                       uint32_t approve) {
    return withHost(handle, [&](HostRecord& host) -> uint32_t {
        std::lock_guard lock(host.lock);
        // Token and capabilities must both match the pending request and the deadline must not
        // have passed; a second call after a decision sees a nonzero decision and gets
        // QB_STATUS_NO_SUCH_REQUEST.
        if (!host.pending || host.stop.load() || host.decision.load() != 0 ||
            requestToken != host.requestToken || unixMillisNow() >= host.consentDeadlineUnixMs ||
            requestedCapabilities != host.requestedCapabilities) {
            return QB_STATUS_NO_SUCH_REQUEST;
        }
        host.decision.store(approve != 0 ? 1 : -1);
        return QB_STATUS_OK;
    });
}

uint32_t nextHostEvent(uint64_t handle, char* buffer, uint32_t capacity, uint32_t* requiredSize) {
    if (requiredSize == nullptr) return QB_STATUS_INVALID_ARGUMENT;
    return withHost(handle, [&](HostRecord& host) -> uint32_t {
        // A null buffer is accepted only together with a zero capacity.
        if (buffer == nullptr && capacity != 0) return QB_STATUS_INVALID_ARGUMENT;
        return host.events.nextLine(buffer, capacity, requiredSize) ? QB_STATUS_OK
                                                                    : QB_STATUS_BUFFER_TOO_SMALL;
    });
}

uint32_t stopHost(uint64_t handle) {
    return withHost(handle, [](HostRecord& host) -> uint32_t {
        requestStop(host, true);
        return QB_STATUS_OK;
    });
}

uint32_t stopControl(uint64_t handle) {
    return withHost(handle, [](HostRecord& host) -> uint32_t {
        std::lock_guard lock(host.lock);
        // Refused while the host is stopping or when no live session holds control. Control is
        // then revoked on every session with view, ended ones included.
        if (host.stop.load() || !controlSessionActive(host)) return QB_STATUS_WRONG_STATE;
        host.controlStopped.store(true);
        for (const auto& session : host.sessions) {
            if ((session->capabilities() & kCapabilityView) != 0) session->revokeControl.store(true);
        }
        return QB_STATUS_OK;
    });
}

uint32_t destroyHost(uint64_t handle) {
    try {
        std::shared_ptr<HostInstance> instance;
        {
            // Erasing the entry first makes every later lookup of this handle fail before the
            // instance is torn down.
            Registry& r = registry();
            std::lock_guard lock(r.lock);
            const auto it = r.hosts.find(handle);
            if (it == r.hosts.end()) return QB_STATUS_UNKNOWN_HANDLE;
            instance = std::move(it->second);
            r.hosts.erase(it);
        }
        std::thread runtime;
        {
            std::lock_guard lock(instance->lock);
            if (instance->destroyed) return QB_STATUS_UNKNOWN_HANDLE;
            instance->destroyed = true;
            requestStop(instance->host, false);
            // The thread is moved out and joined after the instance lock is released, so calls
            // already waiting on that lock get through, see `destroyed` and return.
            runtime = std::move(instance->host.runtimeThread);
        }
        if (runtime.joinable()) runtime.join();
        return QB_STATUS_OK;
    } catch (...) {
        return QB_STATUS_INTERNAL;
    }
}

}  // extern "C"
