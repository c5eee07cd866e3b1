#pragma once
// The stack's loggers, one per target. They live in spdlog's registry, so the application's
// logging set-up gives them its sinks and filter (ZOLV_LOG="p2p::quic=trace" and the like).
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

namespace zolv_p2p {

inline constexpr std::string_view kLogSwarm = "p2p::swarm";  // host, connections, interfaces
inline constexpr std::string_view kLogQuic = "p2p::quic";    // endpoint; ngtcp2's trace at trace level
inline constexpr std::string_view kLogKad = "p2p::kad";

inline std::shared_ptr<spdlog::logger> log_p2p(std::string_view target) {
  const std::string name(target);
  if (auto l = spdlog::get(name)) return l;
  auto l = std::make_shared<spdlog::logger>(name, spdlog::default_logger()->sinks().begin(),
                                            spdlog::default_logger()->sinks().end());
  try {
    spdlog::initialize_logger(l);  // registry's level for this name, pattern and registration
  } catch (const spdlog::spdlog_ex&) {
    if (auto existing = spdlog::get(name)) return existing;  // registered meanwhile by another thread
  }
  return l;
}

}  // namespace zolv_p2p
