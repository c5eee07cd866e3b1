/*
 * Hands out one process-wide pool of four threads, built on first use.
 */
#include "zolv_runtime/blocking.hpp"

namespace zolv_runtime {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace zolv_runtime
