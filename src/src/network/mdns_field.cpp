// Adapts the multicast DNS behaviour, which hands out one poll item at a time, to the swarm's
// field: discoveries and expiries become events, address notices go to the address book hook.
#include "network/mdns_field.hpp"

#include <atomic>
#include <memory>
#include <utility>
#include <variant>

#include <zolv_mdns/behaviour.hpp>

namespace zolv_desktop_lib::network {
namespace {

// Turns the polled behaviour into a coroutine source of events. next_event does the work: it
// polls, sleeps when nothing is there, passes address notices to the hook and returns only
// discoveries and expiries. The address calls go straight through to the behaviour, which this
// object owns.
class MdnsField final : public zolv_network::MdnsBehaviour {
 public:
  MdnsField(std::unique_ptr<zolv_mdns::Behaviour> behaviour, zolv_network::NewAddressHook on_new_address)
      : behaviour_(std::move(behaviour)), on_new_address_(std::move(on_new_address)) {}
  // Runs before the members are destroyed, so the behaviour is shut down while it still exists.
  ~MdnsField() override { behaviour_->shutdown(); }

  void on_new_listen_addr(const zolv_p2p::Multiaddr& address) override { behaviour_->on_new_listen_addr(address); }
  void on_expired_listen_addr(const zolv_p2p::Multiaddr& address) override {
    behaviour_->on_expired_listen_addr(address);
  }
  std::vector<zolv_p2p::Multiaddr> addresses_of_peer(const zolv_p2p::PeerId& peer) const override {
    return behaviour_->addresses_of_peer(peer);
  }

  // Notices do not end the call, so one call may handle several of them before it returns an
  // event. After shutdown it gives nullopt.
  asio::awaitable<std::optional<zolv_network::MdnsEvent>> next_event() override {
    while (!shut_down_) {
      auto item = behaviour_->poll();
      if (!item) {
        // Waking does not promise an item: the loop checks the flag and polls again.
        co_await behaviour_->wait();
        continue;
      }
      if (auto* notice = std::get_if<zolv_mdns::NewAddressNotice>(&*item)) {
        // The hook may be unset, and the notice is then dropped.
        if (on_new_address_) on_new_address_(notice->peer, notice->address);
        continue;
      }
      // Whatever is not a notice is taken to be an Event, and an Event that is not Discovered to
      // be Expired; std::get throws on any other alternative.
      auto& event = std::get<zolv_mdns::Event>(*item);
      if (auto* found = std::get_if<zolv_mdns::Discovered>(&event)) {
        co_return zolv_network::MdnsEvent{zolv_network::MdnsEvent::Kind::Discovered, std::move(found->peers)};
      }
      co_return zolv_network::MdnsEvent{zolv_network::MdnsEvent::Kind::Expired,
                                        std::move(std::get<zolv_mdns::Expired>(event).peers)};
    }
    co_return std::nullopt;
  }

  void shutdown() override {
    // Set before the behaviour is shut down, so that a next_event woken by the shutdown sees the
    // flag and ends.
    shut_down_ = true;
    behaviour_->shutdown();
  }

 private:
  std::unique_ptr<zolv_mdns::Behaviour> behaviour_;
  zolv_network::NewAddressHook on_new_address_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace

zolv_network::MdnsFactory mdns_factory() {
  return [](asio::any_io_executor executor, const zolv_p2p::PeerId& local_peer_id,
            zolv_network::NewAddressHook on_new_address)
             -> std::expected<std::unique_ptr<zolv_network::MdnsBehaviour>, std::string> {
    auto made = zolv_mdns::Behaviour::create(std::move(executor), zolv_mdns::MdnsConfig{}, local_peer_id);
    if (!made) return std::unexpected(made.error());
    return std::make_unique<MdnsField>(std::move(*made), std::move(on_new_address));
  };
}

}  // namespace zolv_desktop_lib::network
