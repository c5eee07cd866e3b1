#pragma once
// What the network loop's files share: its logger, time and small text forms.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <zolv_crypto/clock.hpp>
#include <zolv_runtime/text_time.hpp>

#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/persistence.hpp"

namespace zolv_desktop_lib::network {

inline std::shared_ptr<spdlog::logger> log() { return logging::logger(kLogTarget); }

// Each text in double quotes, for the "[...]" address lists of the log.
inline std::vector<std::string> quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back("\"" + t + "\"");
  return out;
}

}  // namespace zolv_desktop_lib::network
