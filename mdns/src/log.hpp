#pragma once
// The module's logger, target "zolv_mdns". It lives in spdlog's registry, so the application's
// logging set-up gives it its sinks and filter whether it was made before or after that set-up.
#include <memory>

#include <spdlog/spdlog.h>

namespace zolv_mdns {

inline constexpr const char* kLogTarget = "zolv_mdns";

inline spdlog::logger& log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    if (auto existing = spdlog::get(kLogTarget)) return existing;
    auto made = spdlog::default_logger()->clone(kLogTarget);
    try {
      spdlog::initialize_logger(made);
    } catch (const spdlog::spdlog_ex&) {
      if (auto existing = spdlog::get(kLogTarget)) return existing;
    }
    return made;
  }();
  return *logger;
}

}  // namespace zolv_mdns
