#pragma once
// What the network loop's files share: its logger, time and small text forms.
#include <algorithm>
#include <expected>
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

// One write transaction on the open database: the writes of one step reach the disk together
// (one sync instead of one per statement). Rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Persistence& db) : db_(db), open_(db.execute("BEGIN IMMEDIATE").has_value()) {}
  ~WriteTransaction() {
    if (open_) (void)db_.execute("ROLLBACK");
  }
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  // The database's error text when the commit fails (the writes are then rolled back).
  std::expected<void, std::string> commit() {
    if (!open_) return std::unexpected(std::string("cannot begin a transaction"));
    auto r = db_.execute("COMMIT");
    if (!r) return std::unexpected(r.error());
    open_ = false;
    return {};
  }

 private:
  Persistence& db_;
  bool open_;
};

// Each text in double quotes, for the "[...]" address lists of the log.
inline std::vector<std::string> quoted(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back("\"" + t + "\"");
  return out;
}

}  // namespace zolv_desktop_lib::network
