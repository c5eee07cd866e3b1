#pragma once
// The library logs through the runtime's logging (targets zolv_network::node and ::swarm; the node
// task's own two lines belong to the application's network module).
#include <zolv_runtime/log.hpp>

namespace zolv_network {
namespace logging = zolv_runtime::logging;
}  // namespace zolv_network
