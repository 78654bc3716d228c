/* The Quillbeam host's control interface: plain C functions over an opaque 64-bit handle and three
 * fixed-layout little-endian records. No function throws, calls back or blocks for long; every one
 * returns a status code (QB_STATUS_*). Any thread may call any function; the embedder polls
 * getHostStatus, drains nextHostEvent and reads getHostCredentials. */
#ifndef QUILLBEAM_HOST_H
#define QUILLBEAM_HOST_H

#include <stdint.h>

#if defined(__GNUC__)
#define QB_HOST_API __attribute__((visibility("default")))
#else
#define QB_HOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Capability bits: offered by the host, requested by viewers, approved by the user. */
#define QB_CAPABILITY_VIEW 1u
#define QB_CAPABILITY_CONTROL 2u
#define QB_CAPABILITY_CLIPBOARD 4u
#define QB_CAPABILITY_FILES 8u
#define QB_CAPABILITY_TUNNELS 16u

/* Option bits. */
#define QB_OPTION_ADAPTIVE_STREAM 1u      /* the newer screen stream may be offered */
#define QB_OPTION_DIRECT_MODE 2u          /* password-less direct LAN mode */
#define QB_OPTION_PRIVATE_BROKER 4u       /* private-LAN broker addresses allowed (tests) */

/* Status codes. */
#define QB_STATUS_OK 0u
#define QB_STATUS_INVALID_ARGUMENT 1u
#define QB_STATUS_UNSUPPORTED_VERSION 2u
#define QB_STATUS_UNKNOWN_HANDLE 3u
#define QB_STATUS_WRONG_STATE 4u
#define QB_STATUS_NO_SUCH_REQUEST 5u
#define QB_STATUS_INVALID_CAPABILITIES 6u
#define QB_STATUS_INTERNAL 7u
#define QB_STATUS_BUFFER_TOO_SMALL 9u

/* Host states (HostStatus.state). */
#define QB_STATE_IDLE 0u
#define QB_STATE_STARTING 1u
#define QB_STATE_REGISTERED 2u
#define QB_STATE_CONSENT 3u
#define QB_STATE_SESSION_SETUP 4u
#define QB_STATE_SESSION_CONNECTED 5u
#define QB_STATE_STOPPING 6u
#define QB_STATE_FAILED 7u
#define QB_STATE_RECOVERING 8u

#define QB_HOST_CONFIG_SIZE 2064u
#define QB_HOST_CONFIG_VERSION 1u
#define QB_HOST_STATUS_SIZE 56u
#define QB_HOST_CREDENTIALS_SIZE 196u

typedef struct HostConfig {
    uint32_t recordSize;   /* QB_HOST_CONFIG_SIZE */
    uint32_t version;      /* QB_HOST_CONFIG_VERSION */
    uint32_t capabilities; /* QB_CAPABILITY_* */
    uint32_t options;      /* QB_OPTION_* */
    char brokerUrl[2048];  /* UTF-8 base address, NUL-terminated */
} HostConfig;

typedef struct HostStatus {
    uint32_t recordSize; /* QB_HOST_STATUS_SIZE */
    uint32_t state;      /* QB_STATE_*; 6 while a stop is under way */
    uint32_t error;      /* 0 none, 1 thread initialisation failed, 2 the run failed */
    uint32_t running;
    uint64_t requestToken;          /* the request awaiting consent, 0 when none */
    uint32_t requestedCapabilities; /* of that request */
    uint32_t transportKind; /* 0 none, 1 direct+datagram, 2 direct, 3 relayed, 4 relayed+datagram */
    uint64_t sessionProgress;
    uint64_t inputProgress;
    uint32_t controlStopped;
    uint32_t reserved;
} HostStatus;

typedef struct HostCredentials {
    uint32_t recordSize; /* QB_HOST_CREDENTIALS_SIZE */
    char hostId[64];     /* not terminated when full; pass a zero-filled record */
    char password[128];  /* empty in direct mode; wipe the record after copying */
} HostCredentials;

QB_HOST_API uint32_t createHost(const HostConfig* config, uint64_t* handle);
QB_HOST_API uint32_t startHost(uint64_t handle);
QB_HOST_API uint32_t getHostStatus(uint64_t handle, HostStatus* status);
QB_HOST_API uint32_t getHostCredentials(uint64_t handle, HostCredentials* credentials);
/* approve: 1 allow, 0 deny; token and capabilities exactly as read from HostStatus. */
QB_HOST_API uint32_t decideRequest(uint64_t handle, uint64_t requestToken,
                                   uint32_t requestedCapabilities, uint32_t approve);
/* The oldest event as one JSON line ("null" when none); *requiredSize = length + 1. */
QB_HOST_API uint32_t nextHostEvent(uint64_t handle, char* buffer, uint32_t capacity,
                                   uint32_t* requiredSize);
QB_HOST_API uint32_t stopHost(uint64_t handle);
QB_HOST_API uint32_t stopControl(uint64_t handle);
/* Stops the host, waits for its thread and invalidates the handle. */
QB_HOST_API uint32_t destroyHost(uint64_t handle);

#ifdef __cplusplus
} /* extern "C" */

static_assert(sizeof(HostConfig) == 2064, "HostConfig layout");
static_assert(sizeof(HostStatus) == 56, "HostStatus layout");
static_assert(sizeof(HostCredentials) == 196, "HostCredentials layout");
static_assert(__builtin_offsetof(HostConfig, brokerUrl) == 16, "HostConfig layout");
static_assert(__builtin_offsetof(HostStatus, requestToken) == 16, "HostStatus layout");
static_assert(__builtin_offsetof(HostStatus, requestedCapabilities) == 24, "HostStatus layout");
static_assert(__builtin_offsetof(HostStatus, transportKind) == 28, "HostStatus layout");
static_assert(__builtin_offsetof(HostStatus, sessionProgress) == 32, "HostStatus layout");
static_assert(__builtin_offsetof(HostStatus, inputProgress) == 40, "HostStatus layout");
static_assert(__builtin_offsetof(HostStatus, controlStopped) == 48, "HostStatus layout");
static_assert(__builtin_offsetof(HostCredentials, hostId) == 4, "HostCredentials layout");
static_assert(__builtin_offsetof(HostCredentials, password) == 68, "HostCredentials layout");
#else
_Static_assert(sizeof(HostConfig) == 2064, "HostConfig layout");
_Static_assert(sizeof(HostStatus) == 56, "HostStatus layout");
_Static_assert(sizeof(HostCredentials) == 196, "HostCredentials layout");
#endif

#endif /* QUILLBEAM_HOST_H */
