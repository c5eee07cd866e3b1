#pragma once
// The named logger of a storage module (created on first use from the default logger's sinks,
// so whatever levels and sinks the application configured apply to it).
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace zolv_desktop_lib::detail {

inline std::shared_ptr<spdlog::logger> storage_logger(const std::string& target) {
  if (auto l = spdlog::get(target)) return l;
  static std::mutex m;
  std::lock_guard lock(m);
  if (auto l = spdlog::get(target)) return l;
  auto l = spdlog::default_logger()->clone(target);
  try {
    spdlog::initialize_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(target)) return existing;
  }
  return l;
}

}  // namespace zolv_desktop_lib::detail
