#pragma once
// The application's blocking work runs on the runtime's pool.
#include <zolv_runtime/blocking.hpp>

namespace zolv_desktop_lib {
using zolv_runtime::blocking_pool;
using zolv_runtime::run_blocking;
using zolv_runtime::run_on_own_thread;
using zolv_runtime::start_blocking;
}  // namespace zolv_desktop_lib
