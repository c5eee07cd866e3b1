#pragma once
// The executor inside a type-erased one, when it is of type T. Asio's own target<T>() casts
// without looking at the type, so it cannot tell a strand from a plain executor.
#include <typeinfo>

#include <asio/any_io_executor.hpp>

namespace zolv_runtime {

template <typename T>
const T* executor_target(const asio::any_io_executor& ex) noexcept {
  if (!ex || ex.target_type() != typeid(T)) return nullptr;
  return ex.target<T>();
}

}  // namespace zolv_runtime
