/*
 * Supplies one process-wide pool of four threads, created on first use.
 */
#include "zolv_desktop_lib/blocking.hpp"

namespace zolv_desktop_lib {

asio::thread_pool& blocking_pool() {
  static asio::thread_pool pool(4);
  return pool;
}

}  // namespace zolv_desktop_lib
