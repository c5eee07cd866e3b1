// Appearance settings in the key-value store, the encryption counters and the empty wallet.
#include <charconv>
#include <cmath>
#include <system_error>

#include "commands/groups.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::commands {
namespace {

constexpr std::string_view kDefaultThemeId = "zolv-red";
constexpr std::string_view kDefaultFontId = "ibm-plex-mono";
constexpr double kDefaultFontSize = 1.0;

// Shortest digits that read back as the same double, in plain notation: 1 -> "1", 1e-7 ->
// "0.0000001".
std::string font_size_text(double size) {
  char buf[400];  // a fixed-notation double needs at most ~330 characters
  const auto r = std::to_chars(buf, buf + sizeof buf, size, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The stored text when it is present, readable and valid UTF-8.
std::optional<std::string> load_text(Persistence& db, std::string_view key) {
  auto v = db.load_kv(key);
  if (!v || !v->has_value()) return std::nullopt;
  std::string text((*v)->begin(), (*v)->end());
  if (sanitize_utf8(text) != text) return std::nullopt;
  return text;
}

std::optional<double> parse_double(const std::string& text) {
  double value = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

asio::awaitable<CommandResult> save_theme_config(const Args& args, ZolvState& state, const AppHandle&) {
  auto theme_id = args.required<std::string>("themeId");
  CO_RETURN_IF_ERROR(theme_id);
  auto font_id = args.required<std::string>("fontId");
  CO_RETURN_IF_ERROR(font_id);
  auto font_size = args.required<double>("fontSize");
  CO_RETURN_IF_ERROR(font_size);

  auto db = co_await state.persistence.lock();
  if (!db->has_value()) co_return ordered_json(nullptr);  // nothing stored before the database opens
  // Each write on its own: a failure is ignored and the next is still made.
  (void)(*db)->save_kv("theme_id", std::string_view(*theme_id));
  (void)(*db)->save_kv("font_id", std::string_view(*font_id));
  (void)(*db)->save_kv("font_size", std::string_view(font_size_text(*font_size)));
  co_return ordered_json(nullptr);
}

asio::awaitable<CommandResult> load_theme_config(const Args&, ZolvState& state, const AppHandle&) {
  std::string theme_id(kDefaultThemeId);
  std::string font_id(kDefaultFontId);
  double font_size = kDefaultFontSize;
  {
    auto db = co_await state.persistence.lock();
    if (db->has_value()) {
      if (auto t = load_text(**db, "theme_id")) theme_id = std::move(*t);
      if (auto f = load_text(**db, "font_id")) font_id = std::move(*f);
      if (auto s = load_text(**db, "font_size")) {
        if (auto d = parse_double(*s)) font_size = *d;
      }
    }
  }
  ordered_json answer = ordered_json::object();
  answer["font_id"] = font_id;
  answer["font_size"] = std::isfinite(font_size) ? ordered_json(font_size) : ordered_json(nullptr);
  answer["theme_id"] = theme_id;
  co_return answer;
}

asio::awaitable<CommandResult> get_crypto_stats(const Args&, ZolvState& state, const AppHandle&) {
  CryptoStats stats;
  stats = co_await state.crypto_stats.read();
  co_return ordered_json(stats);
}

asio::awaitable<CommandResult> get_wallet_balance(const Args&, ZolvState&, const AppHandle&) {
  co_return ordered_json(WalletBalance{});
}

}  // namespace

void register_appearance_commands(CommandTable& table) {
  table.add("save_theme_config", save_theme_config);
  table.add("load_theme_config", load_theme_config);
  table.add("get_crypto_stats", get_crypto_stats);
  table.add("get_wallet_balance", get_wallet_balance);
}

}  // namespace zolv_desktop_lib::commands
