#pragma once
// Loggers of the network library, one per target, kept in spdlog's registry so the application's
// logging set-up gives them its sinks and filter.
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace zolv_network {

inline constexpr std::string_view kNodeTarget = "zolv_network::node";
inline constexpr std::string_view kSwarmTarget = "zolv_network::swarm";
// The node task's own two lines belong to the application's network module.
inline constexpr std::string_view kNodeTaskTarget = "zolv_desktop_lib::network";

inline std::shared_ptr<spdlog::logger> net_log(std::string_view target) {
  const std::string name(target);
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                            spdlog::default_logger()->sinks().end());
  try {
    spdlog::initialize_logger(l);
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;
  }
  return l;
}

}  // namespace zolv_network
