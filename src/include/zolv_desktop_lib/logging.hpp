#pragma once
// The application logs through the runtime's logging, under the name it always used.
#include <zolv_runtime/log.hpp>

namespace zolv_desktop_lib {
namespace logging = zolv_runtime::logging;
}  // namespace zolv_desktop_lib
