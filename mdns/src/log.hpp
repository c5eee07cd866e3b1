#pragma once
// The module logs through the runtime's logging, target "zolv_mdns".
#include <zolv_runtime/log.hpp>

namespace zolv_mdns {
namespace logging = zolv_runtime::logging;
}  // namespace zolv_mdns
