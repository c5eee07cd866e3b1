/*
 * Builds and keeps the process's spdlog loggers, and turns text from outside into something fit
 * for a log line. One registry holds the filter, the sinks and a logger per target, all under one
 * mutex. logger() works before init() with a standard error sink; init() then reads the
 * environment, swaps the sinks and updates the loggers that already exist, so pointers handed out
 * earlier follow along. Levels are worked out from the filter when a logger is made or the filter
 * changes, not on each log call.
 */
#include "zolv_runtime/log.hpp"

#include <cstdlib>
#include <map>
#include <mutex>

#include <spdlog/sinks/stdout_sinks.h>
#include <zolv_crypto/utf8.hpp>

namespace zolv_runtime::logging {
namespace {

struct Registry {
  // Guards every field below; the helpers that take a Registry& expect the caller to hold it.
  std::mutex mutex;
  bool installed = false;
  Filter filter = default_filter();
  std::vector<spdlog::sink_ptr> sinks;
  // std::less<> lets logger() look up a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers may be used during exit
  return *r;
}

constexpr const char* kPattern = "%Y-%m-%dT%H:%M:%S.%fZ %l %n: %v";

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string t;
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF.
  for (char c : s) t.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (t == "trace") return spdlog::level::trace;
  if (t == "debug") return spdlog::level::debug;
  if (t == "info") return spdlog::level::info;
  if (t == "warn" || t == "warning") return spdlog::level::warn;
  if (t == "error") return spdlog::level::err;
  if (t == "off") return spdlog::level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A match must end at a "::" boundary: "a::b" covers "a::b" and "a::b::c" but not "a::bc".
bool covers(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}

std::shared_ptr<spdlog::logger> make_logger(Registry& r, std::string_view target) {
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sinks.begin(), r.sinks.end());
  l->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  l->set_level(r.filter.level_for(target));
  return l;
}

// Keeps early loggers off standard output, which may be carrying a program's answers.
void ensure_sinks(Registry& r) {
  if (r.sinks.empty()) r.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
}

}  // namespace

spdlog::level::level_enum Filter::level_for(std::string_view target) const {
  std::size_t best = 0;
  bool found = false;
  spdlog::level::level_enum level = default_level;
  for (const auto& [t, l] : directives) {
    // The longest match wins wherever it stands in the list. With ">=", a repeated target takes
    // its last level: "a=warn,a=debug" gives debug.
    if (covers(t, target) && (!found || t.size() >= best)) {
      best = t.size();
      found = true;
      level = l;
    }
  }
  return level;
}

Filter default_filter() {
  Filter f;
  f.default_level = spdlog::level::info;
  f.directives = {{std::string(kP2pKad), spdlog::level::warn},
                  {std::string(kP2pSwarm), spdlog::level::warn},
                  {std::string(kNetworkSwarm), spdlog::level::warn}};
  return f;
}

std::optional<Filter> parse_filter(std::string_view text) {
  Filter f;
  // So "zolv_network::node=debug" alone silences everything below error for the other targets.
  f.default_level = spdlog::level::err;  // nothing but errors unless a directive says otherwise
  bool any = false;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    // Moves on before the part is looked at, so the continue statements below cannot loop on the
    // same part.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (part.empty()) continue;
    any = true;
    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare "debug" sets the default and never names a
      // target.
      if (auto l = parse_level(part)) {
        f.default_level = *l;
      } else if (valid_target(part)) {
        // A bare target means everything from it: "zolv_mdns" acts as "zolv_mdns=trace".
        f.directives.emplace_back(std::string(part), spdlog::level::trace);
      } else {
        return std::nullopt;
      }
      continue;
    }
    const std::string_view target = trim(part.substr(0, eq));
    const auto level = parse_level(trim(part.substr(eq + 1)));
    // One bad directive rejects the whole text, and filter_from_env() then falls back to the
    // default filter.
    if (!level || !valid_target(target)) return std::nullopt;
    f.directives.emplace_back(std::string(target), *level);
  }
  // Text of only blanks and commas counts as unparsable, so it does not leave the error-only
  // default in force.
  if (!any) return std::nullopt;
  return f;
}

Filter filter_from_env() {
  const char* env = std::getenv("ZOLV_LOG");
  if (env != nullptr) {
    if (auto f = parse_filter(env)) return *f;
  }
  return default_filter();
}

// Replaces the sinks of a logger that may already be in use, which is how one made before init()
// moves to the chosen output.
static void apply_to(Registry& r, const std::shared_ptr<spdlog::logger>& l) {
  l->sinks() = r.sinks;
  l->set_pattern(kPattern, spdlog::pattern_time_type::utc);
  l->set_level(r.filter.level_for(l->name()));
}

std::expected<void, std::string> init(Output output) {
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  if (r.installed) return std::unexpected(std::string("Unable to install global subscriber"));
  r.installed = true;
  r.filter = filter_from_env();
  // Drops the standard error sink that ensure_sinks() may have added for early loggers.
  r.sinks.clear();
  if (output == Output::Stdout) {
    r.sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  } else {
    r.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  }
  // Exact-name directives and the default level for loggers that other modules later create
  // through spdlog's registry.
  spdlog::details::registry::log_levels levels;
  for (const auto& [t, l] : r.filter.directives) levels[t] = l;
  spdlog::details::registry::instance().set_levels(std::move(levels), &r.filter.default_level);
  const std::string desktop(kDesktop);
  // Reused when present, because registering a second logger under the same name throws.
  auto def = spdlog::get(desktop);
  if (!def) {
    def = std::make_shared<spdlog::logger>(desktop);
    spdlog::register_logger(def);
  }
  r.loggers[desktop] = def;
  spdlog::set_default_logger(def);
  // Two passes: this one reaches loggers other modules registered with spdlog, the next those kept
  // in r.loggers, even if spdlog no longer lists them.
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { apply_to(r, l); });
  for (auto& [name, l] : r.loggers) apply_to(r, l);
  return {};
}

void set_filter(const Filter& filter) {
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  // Stored as well as applied, so loggers created later follow the new filter too.
  r.filter = filter;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { l->set_level(r.filter.level_for(l->name())); });
  for (auto& [name, l] : r.loggers) l->set_level(r.filter.level_for(name));
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& r = registry();
  std::lock_guard lk(r.mutex);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  ensure_sinks(r);
  const std::string name(target);
  std::shared_ptr<spdlog::logger> l = spdlog::get(name);
  if (l) {
    // Before init() a logger that another module registered keeps its own sinks; init() takes it
    // over later.
    if (r.installed) apply_to(r, l);
  } else {
    l = make_logger(r, target);
    // r.mutex does not cover spdlog's own registry, so another module can register the name
    // between the lookup and here. Its logger is then the one used.
    try {
      spdlog::register_logger(l);
    } catch (const spdlog::spdlog_ex&) {
      if (auto existing = spdlog::get(name)) l = existing;
    }
  }
  r.loggers.emplace(name, l);
  return l;
}

namespace {

// Characters a terminal or a log viewer would not show as themselves.
bool needs_escape(uint32_t cp) {
  // The backslash is escaped too, so text that spells out "\x0a" cannot pass for an escaped
  // newline.
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '\\') return true;
  if (cp == 0x061C || cp == 0x200E || cp == 0x200F || cp == 0xFEFF) return true;  // marks
  if (cp >= 0x2028 && cp <= 0x202E) return true;  // line separators, embeddings, overrides
  if (cp >= 0x2066 && cp <= 0x2069) return true;  // isolates
  return false;
}

}  // namespace

std::string log_safe(std::string_view text, std::size_t max_bytes) {
  std::string out;
  std::size_t i = 0;
  // The bound is tested before each piece, so the result can run past it: with a bound of 8 and 7
  // bytes written, a newline still adds the four of "\x0a". The "…" comes on top.
  while (i < text.size() && out.size() < max_bytes) {
    uint32_t cp = 0;
    const std::size_t len = zolv_crypto::utf8::decode(text, i, cp);
    if (len == 0 || needs_escape(cp)) {
      out += len == 0 || cp < 0x100 ? fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]))
                                    : fmt::format("\\u{:04x}", cp);
      // An undecodable byte is skipped alone, so decoding picks up again at the very next byte.
      i += len == 0 ? 1 : len;
      continue;
    }
    out.append(text.substr(i, len));
    i += len;
  }
  if (i < text.size()) out += "…";
  return out;
}

}  // namespace zolv_runtime::logging
