/*
 * Translates errno values into the Windows-style numbers the host reports in events and failures.
 * socketErrorNumber maps socket errors one to one onto Winsock numbers; httpErrorNumber folds
 * WebSocket client errors into the five numbers of the interruption set or a fallback number;
 * isInterruption tells whether a number belongs to that set and so may be retried elsewhere.
 */
#include "transport/native_errors.h"

#include <cerrno>

namespace qb {

// A plain switch with no state, so it may be called from any thread; an errno value without a case
// comes back unchanged, e.g. ENOENT stays 2.
int32_t socketErrorNumber(int errnoValue) noexcept {
    switch (errnoValue) {
        case EINTR:
            return 10004;
        case EBADF:
            return 10009;
        case EACCES:
            return 10013;
        case EFAULT:
            return 10014;
        case EINVAL:
            return 10022;
        case EMFILE:
            return 10024;
        case EAGAIN:
            return kErrorWouldBlock;  // EWOULDBLOCK is the same value on Linux
        case EINPROGRESS:
            return 10036;
        case EALREADY:
            return 10037;
        case ENOTSOCK:
            return 10038;
        case EDESTADDRREQ:
            return 10039;
        case EMSGSIZE:
            return 10040;
        case EPROTOTYPE:
            return 10041;
        case ENOPROTOOPT:
            return 10042;
        case EPROTONOSUPPORT:
            return 10043;
        case EOPNOTSUPP:
            return 10045;
        case EAFNOSUPPORT:
            return 10047;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENETDOWN:
            return 10050;
        case ENETUNREACH:
            return 10051;
        case ENETRESET:
            return 10052;
        case ECONNABORTED:
            return 10053;
        case ECONNRESET:
            return 10054;
        case ENOBUFS:
            return 10055;
        case EISCONN:
            return 10056;
        case ENOTCONN:
            return 10057;
        case ESHUTDOWN:
            return 10058;
        case ETIMEDOUT:
            // ETIMEDOUT becomes kErrorTimedOut (10060), the constant other code compares against.
            return kErrorTimedOut;
        case ECONNREFUSED:
            return 10061;
        case EHOSTDOWN:
            return 10064;
        case EHOSTUNREACH:
            return 10065;
        default:
            return errnoValue;
    }
}

// Several errno values collapse into one number each: refused, unreachable or down hosts and
// networks all mean the connection could not be made, while reset, aborted and broken connections
// mean an established connection failed.
int32_t httpErrorNumber(int errnoValue) noexcept {
    switch (errnoValue) {
        case ETIMEDOUT:
            return kHttpTimeout;
        case ECANCELED:
        // An interrupted call counts as cancelled, so it lands in the interruption set like an
        // explicit cancellation.
        case EINTR:
            return kHttpOperationCancelled;
        case ECONNREFUSED:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case EHOSTDOWN:
        case ENETDOWN:
        case EADDRNOTAVAIL:
            return kHttpCannotConnect;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE:
        case ENOTCONN:
        case ESHUTDOWN:
            return kHttpConnectionError;
        default:
            // Every other value gets 12175, which isInterruption rejects, so such failures are
            // never treated as retryable.
            return 12175;
    }
}

// Membership only; kHttpNameNotResolved is in the set although httpErrorNumber never returns it.
bool isInterruption(int32_t httpError) noexcept {
    return httpError == kHttpTimeout || httpError == kHttpNameNotResolved ||
           httpError == kHttpOperationCancelled || httpError == kHttpCannotConnect ||
           httpError == kHttpConnectionError;
}

}  // namespace qb
