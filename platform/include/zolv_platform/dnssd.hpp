#pragma once
// DNS service discovery (RFC 6763) through the system's daemon: register an instance with TXT
// entries, browse a service type (each new instance resolved to host, port and TXT), and ask for
// a host's A record. Every call blocks its thread, so callers keep them on a thread of their own;
// interrupt() wakes that thread from anywhere.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zolv_platform::dnssd {

using TxtEntries = std::vector<std::pair<std::string, std::string>>;

struct Instance {
  std::string name;
  std::string host;  // as the daemon gives it, usually with a trailing dot
  uint16_t port = 0;
  TxtEntries txt;
};

struct BrowseEvent {
  bool added = true;  // false: the instance disappeared (only its name is set)
  Instance instance;
};

// Withdraws the registration when destroyed.
class Registration {
 public:
  virtual ~Registration() = default;
};

// Stops browsing when destroyed.
class Browser {
 public:
  virtual ~Browser() = default;
  // The next instance that appeared (already resolved) or disappeared; nullopt when `timeout`
  // passed first; an error for a failed browse or resolve, or after interrupt().
  virtual std::expected<std::optional<BrowseEvent>, std::string> next(std::chrono::milliseconds timeout) = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // On every interface, in the default domain; waits for the daemon's confirmation.
  virtual std::expected<std::unique_ptr<Registration>, std::string> register_service(const std::string& type,
                                                                                    const std::string& name,
                                                                                    uint16_t port,
                                                                                    const TxtEntries& txt) = 0;
  virtual std::expected<std::unique_ptr<Browser>, std::string> browse(const std::string& type) = 0;
  // The IPv4 address (dotted text) the daemon finds for a host name, or nullopt.
  virtual std::optional<std::string> query_a_record(const std::string& host, std::chrono::milliseconds timeout) = 0;
  // Wakes every wait in progress and makes every later call fail at once. Any thread.
  virtual void interrupt() = 0;
};

// How long a registration may wait for the daemon's confirmation.
inline constexpr std::chrono::seconds kRegisterTimeout{10};
// How long resolving one browsed instance may take.
inline constexpr std::chrono::seconds kResolveTimeout{5};

// The client on Avahi's compatibility library (avahi-daemon on the system D-Bus).
std::unique_ptr<Client> make_avahi_client();

}  // namespace zolv_platform::dnssd
