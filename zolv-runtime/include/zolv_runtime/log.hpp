#pragma once
// Logging for every library: one spdlog logger per target (the module of origin, e.g.
// "zolv_desktop_lib::state"), filtered per target, each target named once below. The filter
// comes from ZOLV_LOG ("info,zolv_network::node=debug": a default level and target=level
// directives; the longest matching target prefix wins).
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

namespace zolv_runtime::logging {

struct Filter {
  spdlog::level::level_enum default_level = spdlog::level::info;
  // (target, level); a target matches itself and every target below it ("a" covers "a::b").
  std::vector<std::pair<std::string, spdlog::level::level_enum>> directives;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// The targets. The distributed hash table's and the two swarms' are lowered by default.
inline constexpr std::string_view kP2pSwarm = "p2p::swarm";  // host, connections, interfaces
inline constexpr std::string_view kP2pQuic = "p2p::quic";    // endpoint; ngtcp2's trace at trace level
inline constexpr std::string_view kP2pKad = "p2p::kad";
inline constexpr std::string_view kMdns = "zolv_mdns";
inline constexpr std::string_view kNetworkNode = "zolv_network::node";
inline constexpr std::string_view kNetworkSwarm = "zolv_network::swarm";
inline constexpr std::string_view kPanicDelete = "zolv_storage::panic_delete";
inline constexpr std::string_view kDesktop = "zolv_desktop_lib";
inline constexpr std::string_view kDesktopState = "zolv_desktop_lib::state";
inline constexpr std::string_view kDesktopCommands = "zolv_desktop_lib::commands";
inline constexpr std::string_view kDesktopPersistence = "zolv_desktop_lib::persistence";
inline constexpr std::string_view kDesktopKeystore = "zolv_desktop_lib::keystore";
inline constexpr std::string_view kDesktopPinAuth = "zolv_desktop_lib::pin_auth";
inline constexpr std::string_view kDesktopSession = "zolv_desktop_lib::session";
inline constexpr std::string_view kDesktopDiscovery = "zolv_desktop_lib::discovery";
// The network module, and the node task's own two lines.
inline constexpr std::string_view kDesktopNetwork = "zolv_desktop_lib::network";

// "info", with the DHT and swarm components at "warn".
Filter default_filter();

// nullopt when the text cannot be parsed.
std::optional<Filter> parse_filter(std::string_view text);

// The filter from ZOLV_LOG, or the default one when it is unset or unparsable.
Filter filter_from_env();

enum class Output { Stdout, Stderr };

// Installs the process-wide logging with the filter from the environment. The desktop
// application writes to standard output; zolv-headless to standard error, because its standard
// output carries the JSON answers. A second call fails with "Unable to install global subscriber".
std::expected<void, std::string> init(Output output);

// Replaces the filter (tests).
void set_filter(const Filter& filter);

// The logger of `target`, created on first use with the current sinks and filter; the one way
// any library makes a logger, whether before or after init().
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Text a peer or the LAN chose, made fit for one log line: control characters, characters that
// change how a line reads (bidirectional controls, line separators), "\\" and invalid UTF-8 are
// written as escapes; cut after `max_bytes` with "…".
std::string log_safe(std::string_view text, std::size_t max_bytes = 64);

}  // namespace zolv_runtime::logging
