#pragma once
// The application's fields and tasks use the runtime's async mutex and lock-order check.
#include <zolv_runtime/async_mutex.hpp>

namespace zolv_desktop_lib {
using zolv_runtime::AsyncField;
using zolv_runtime::AsyncMutex;
using zolv_runtime::lock_order_checking;
using zolv_runtime::LockOrderHandler;
using zolv_runtime::set_lock_order_checking;
using zolv_runtime::set_lock_order_handler;
using zolv_runtime::spawn_task;
using zolv_runtime::TaskContext;
using zolv_runtime::TaskExecutor;
}  // namespace zolv_desktop_lib
