#pragma once
// The stack logs through the runtime's logging; its targets are p2p::swarm, p2p::quic, p2p::kad.
#include <zolv_runtime/log.hpp>

namespace zolv_p2p {
namespace logging = zolv_runtime::logging;
}  // namespace zolv_p2p
