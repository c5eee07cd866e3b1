#pragma once
// Network-interface watcher on rtnetlink: first an address-up for every address present, then
// address-up and address-down as they change. The listener uses it to expand an unspecified
// listen address into one address per interface; multicast DNS runs one instance per address.
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

namespace zolv_p2p {

struct InterfaceAddress {
  asio::ip::address address;
  unsigned interface_index = 0;
  uint8_t prefix_length = 0;

  friend bool operator<(const InterfaceAddress& a, const InterfaceAddress& b) {
    if (a.interface_index != b.interface_index) return a.interface_index < b.interface_index;
    return a.address < b.address;
  }
  friend bool operator==(const InterfaceAddress& a, const InterfaceAddress& b) {
    return a.interface_index == b.interface_index && a.address == b.address;
  }
};

struct InterfaceEvent {
  enum class Kind { Up, Down, Error };
  Kind kind;
  InterfaceAddress address;  // Up and Down
  std::string error;         // Error: the watcher ends after it
};

// Changes waiting to be taken; beyond this the watcher starts over with a fresh dump (the kernel
// drops messages the same way when its socket buffer overflows).
inline constexpr std::size_t kMaxInterfaceEvents = 1024;

namespace detail {
class InterfaceWatcherImpl;
}

class InterfaceWatcher {
 public:
  // Opens the netlink socket and asks for the current addresses. Runs on `executor`; call the
  // members from code on it.
  static std::expected<std::shared_ptr<InterfaceWatcher>, std::string> create(asio::any_io_executor executor);
  ~InterfaceWatcher();
  InterfaceWatcher(const InterfaceWatcher&) = delete;
  InterfaceWatcher& operator=(const InterfaceWatcher&) = delete;

  // The next change; nullopt once closed. An address already reported up is not reported up
  // again until it went down.
  asio::awaitable<std::optional<InterfaceEvent>> next();
  // The addresses currently up, as reported so far.
  std::vector<InterfaceAddress> addresses() const;
  void close();

 private:
  explicit InterfaceWatcher(std::shared_ptr<detail::InterfaceWatcherImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::InterfaceWatcherImpl> impl_;
};

// Parses one buffer of rtnetlink messages into address events (pure; used by the watcher and by
// tests). Messages other than new and deleted addresses are skipped; `done` is set when the
// buffer holds the end of a dump, `failed` when it holds a netlink error.
struct NetlinkParse {
  std::vector<InterfaceEvent> events;
  bool done = false;
  std::optional<std::string> failed;
};
NetlinkParse parse_netlink_addresses(const uint8_t* data, std::size_t size);

}  // namespace zolv_p2p
