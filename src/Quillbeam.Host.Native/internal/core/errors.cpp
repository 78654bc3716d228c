/*
 * Defines the one out-of-line thrower of the fixed invalid-protocol-data failure.
 */
#include "core/errors.h"

namespace qb {

void throwInvalidProtocolData() { throw std::runtime_error(kInvalidProtocolData); }

}  // namespace qb
