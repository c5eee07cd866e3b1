#pragma once
// Network loops in one process with the node replaced by the test: the test feeds each loop's
// event channel and reads its command channel. A "wire" can pass one peer's SendMessage commands
// on to the other as MessageReceived events, with a filter that may drop them.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <zolv_network/node.hpp>
#include <zolv_p2p/multiaddr.hpp>
#include <zolv_p2p/peer_id.hpp>

#include <spdlog/sinks/base_sink.h>
#include <zolv_crypto/hex.hpp>

#include "../state/state_fixture.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/network.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::test {

using namespace std::chrono_literals;
using network::DiscoveryStart;
using network::LoopInputs;
using network::NetworkLoop;
using zolv_network::NodeCommand;
using zolv_network::NodeEvent;

struct EmittedEvent {
  int peer;
  std::string name;
  ordered_json payload;
};

struct SentCommand {
  int from;
  std::optional<std::string> to;  // SendMessage
  std::vector<uint8_t> payload;   // SendMessage
  std::optional<std::string> dial;
};

// The lines one logger target writes while it lives; safe to read while other threads log.
class LineCapture {
 public:
  explicit LineCapture(std::string_view target) : logger_(logging::logger(target)), sink_(std::make_shared<Sink>()) {
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  ~LineCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  int count(std::string_view what) const {
    std::lock_guard lk(sink_->lines_mutex);
    int n = 0;
    for (const auto& l : sink_->lines) {
      for (auto pos = l.find(what); pos != std::string::npos; pos = l.find(what, pos + 1)) ++n;
    }
    return n;
  }

 private:
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t out;
      formatter_->format(msg, out);
      std::lock_guard lk(lines_mutex);
      lines.emplace_back(out.data(), out.size());
    }
    void flush_() override {}
    mutable std::mutex lines_mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<Sink> sink_;
};

class LoopTest : public DataFolderTest {
 protected:
  struct Peer {
    std::shared_ptr<ZolvState> state;
    zolv_p2p::PeerId id = zolv_p2p::PeerId::random();
    std::string text;
    zolv_network::NodeEventSender events;
    std::shared_ptr<NetworkLoop> loop;
    std::optional<DiscoveryStart> discovery;
    // What the loop tells the node about the peers it keeps.
    std::shared_ptr<zolv_network::KeptPeers> kept = std::make_shared<zolv_network::KeptPeers>();
  };

  void SetUp() override {
    DataFolderTest::SetUp();
    peers_.reserve(64);  // loops and wires index it while peers are added
    // Before any loop runs: a logger's sinks may not change while other threads log.
    network_log_.emplace(network::kLogTarget);
    work_.emplace(asio::make_work_guard(io_));
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Everything ends on its own: the loops when their event channels close, the wires when the
    // last command senders (the loops' and the states') are gone.
    {
      std::lock_guard lk(mutex_);
      for (auto& p : peers_) {
        p.events = {};
        p.discovery.reset();  // it holds a command sender too
      }
    }
    for (auto& p : peers_) {
      with(p.state->node_commands, [](std::shared_ptr<NodeCommandSender>& nc) { nc.reset(); });
    }
    for (auto& p : peers_) p.loop.reset();
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (running_ > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(running_, 0) << "tasks still running at the end of the test";
    work_.reset();
    if (running_ > 0) io_.stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    peers_.clear();
    network_log_.reset();
    DataFolderTest::TearDown();
  }

  // Runs a coroutine on the pool and waits for its result.
  template <typename T>
  T sync(asio::awaitable<T> task) {
    std::promise<T> done;
    auto f = done.get_future();
    spawn_task(io_.get_executor(), std::move(task), [&done](std::exception_ptr e, T value) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value(std::move(value));
      }
    });
    return f.get();
  }
  void sync(asio::awaitable<void> task) {
    std::promise<void> done;
    auto f = done.get_future();
    spawn_task(io_.get_executor(), std::move(task), [&done](std::exception_ptr e) {
      if (e) {
        done.set_exception(e);
      } else {
        done.set_value();
      }
    });
    f.get();
  }

  // Runs `fn` on the field's value under its lock (on the pool) and gives fn's result.
  template <typename T, typename F, typename R = std::invoke_result_t<F&, T&>>
  R with(const AsyncField<T>& field, F fn) {
    if constexpr (std::is_void_v<R>) {
      sync([](AsyncField<T> f, F fn) -> asio::awaitable<void> {
        auto held = co_await f.lock();
        fn(*held);
      }(field, std::move(fn)));
    } else {
      return sync([](AsyncField<T> f, F fn) -> asio::awaitable<R> {
        auto held = co_await f.lock();
        co_return fn(*held);
      }(field, std::move(fn)));
    }
  }

  // A peer with a loop running. Unless given, ids are drawn so that a peer added earlier has the
  // greater id (peer 0 initiates towards peer 1).
  int add_peer(std::optional<zolv_p2p::PeerId> id = std::nullopt,
               std::optional<LocalIdentity> identity = std::nullopt) {
    Peer p;
    p.state = ZolvState::create(identity ? std::move(*identity) : LocalIdentity::generate());
    if (id) {
      p.id = *id;
    } else if (!peers_.empty()) {
      while (!(p.id.to_string() < peers_.back().text)) p.id = zolv_p2p::PeerId::random();
    }
    p.text = p.id.to_string();
    int index = 0;
    {
      std::lock_guard lk(mutex_);
      peers_.push_back(std::move(p));
      index = static_cast<int>(peers_.size()) - 1;
    }
    start_loop(index);
    return index;
  }

  void start_loop(int index) {
    Peer& p = peers_[index];
    auto [event_tx, event_rx] = zolv_network::make_event_channel();
    auto [cmd_tx, cmd_rx] = zolv_network::make_command_channel();
    p.events = std::move(event_tx);
    AppHandle app(io_.get_executor(), [this, index](const std::string& name, const ordered_json& payload) {
      std::lock_guard lk(mutex_);
      emitted_.push_back({index, name, payload});
      cv_.notify_all();
    });
    // As start_network does: the state names the running node.
    with(p.state->local_peer_id, [&](std::optional<std::string>& id) { id = p.text; });
    LoopInputs in = LoopInputs::from_state(*p.state, std::move(event_rx), cmd_tx, app, p.text);
    in.now = [this] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(clock_offset_ms_.load()); };
    in.kept_peers = p.kept;
    in.start_discovery = [this, index](DiscoveryStart d) {
      std::lock_guard lk(mutex_);
      peers_[index].discovery = std::move(d);
    };
    p.loop = std::make_shared<NetworkLoop>(std::move(in));
    with(p.state->node_commands, [&](std::shared_ptr<NodeCommandSender>& nc) {
      nc = std::make_shared<NodeCommandSender>(cmd_tx);
    });
    running_ += 2;
    spawn_task(io_.get_executor(), NetworkLoop::run(p.loop), [this](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "the network loop ended with an exception";
      --running_;
    });
    spawn_task(io_.get_executor(), wire(index, std::move(cmd_rx)), [this](std::exception_ptr) { --running_; });
  }

  // A command through the command table, as the front-end calls it.
  CommandResult command(int peer, const std::string& name, nlohmann::json args) {
    static const CommandTable table = build_command_table();
    std::promise<CommandResult> done;
    auto f = done.get_future();
    Invocation call{name, std::move(args), [&done](CommandResult r) { done.set_value(std::move(r)); }};
    const AppHandle app(io_.get_executor(), [](const std::string&, const ordered_json&) {});
    if (!table.dispatch(call, peers_[peer].state, app)) return std::unexpected(command_not_found(name));
    return f.get();
  }

  void push(int peer, NodeEvent event) {
    zolv_network::NodeEventSender tx;
    {
      std::lock_guard lk(mutex_);
      tx = peers_[peer].events;
    }
    sync([](zolv_network::NodeEventSender tx, NodeEvent e) -> asio::awaitable<void> {
      (void)co_await tx.send(std::move(e));
    }(tx, std::move(event)));
  }
  void connected(int peer, int other) { push(peer, NodeEvent::PeerConnected{peers_[other].id}); }
  void closed(int peer, int other) { push(peer, NodeEvent::PeerDiscovered{peers_[other].id, {}}); }
  void connect_both(int a, int b) {
    connected(a, b);
    connected(b, a);
  }
  void receive(int peer, const zolv_p2p::PeerId& from, std::vector<uint8_t> payload) {
    push(peer, NodeEvent::MessageReceived{from, std::move(payload)});
  }

  // Waits until `pred` holds (checked after every emitted event and every 20 ms).
  bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lk(mutex_);
    while (!pred_unlocked(pred, lk)) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lk, 20ms);
    }
    return true;
  }
  // Lets the loops finish what is queued: each handles a marker event after it, whose log line
  // shows it was handled. The limit is generous: a sanitizer build on a busy machine takes
  // seconds over a few megabytes of records.
  void settle() {
    for (std::size_t i = 0; i < peers_.size(); ++i) {
      const uint32_t n = ++markers_;
      const std::vector<uint8_t> key = {0xfe, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                        static_cast<uint8_t>(n)};
      push(static_cast<int>(i), NodeEvent::DhtRecordFound{key, std::nullopt});
      const std::string line = "key=" + zolv_crypto::hex_encode(key) + " ";
      EXPECT_TRUE(wait_for([&] { return network_log_->count(line) == 1; }, 120s)) << "loop " << i << " is stuck";
    }
  }

  // What a loop's state holds: the conversation with another peer ("" when none), contacts,
  // a conversation's messages; and a text sent through the loop.
  std::string conversation_of(int at, int other) {
    return with(peers_[at].state->peer_conversations, [&](std::map<std::string, std::string>& p) {
      auto it = p.find(peers_[other].text);
      return it == p.end() ? std::string() : it->second;
    });
  }
  std::vector<Contact> contacts(int at) {
    return with(peers_[at].state->contacts, [](std::vector<Contact>& c) { return c; });
  }
  std::vector<Message> messages(int at, const std::string& conversation) {
    return with(peers_[at].state->messages, [&](std::map<std::string, std::vector<Message>>& m) {
      auto it = m.find(conversation);
      return it == m.end() ? std::vector<Message>{} : it->second;
    });
  }
  std::expected<Message, std::string> send(int at, const std::string& conversation, const std::string& text) {
    return sync(peers_[at].state->send_network_message(conversation, text));
  }

  std::vector<EmittedEvent> events(int peer, const std::string& name) {
    std::lock_guard lk(mutex_);
    std::vector<EmittedEvent> out;
    for (const auto& e : emitted_) {
      if (e.peer == peer && e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<SentCommand> sent(int from) {
    std::lock_guard lk(mutex_);
    std::vector<SentCommand> out;
    for (const auto& c : commands_) {
      if (c.from == from) out.push_back(c);
    }
    return out;
  }
  std::vector<SentCommand> sent_kind(int from, uint8_t kind) {
    std::vector<SentCommand> out;
    for (auto& c : sent(from)) {
      if (c.to && !c.payload.empty() && c.payload[0] == kind) out.push_back(c);
    }
    return out;
  }

  // What the loops logged since the test began.
  const LineCapture& network_log() const { return *network_log_; }

  void advance(std::chrono::milliseconds d) { clock_offset_ms_ += d.count(); }

  // Drops what the filter refuses instead of passing it to the other loop.
  std::function<bool(int from, int to, const std::vector<uint8_t>& payload)> wire_filter;
  bool wire_on = true;

  std::vector<Peer> peers_;

 private:
  bool pred_unlocked(const std::function<bool()>& pred, std::unique_lock<std::mutex>& lk) {
    lk.unlock();
    const bool ok = pred();
    lk.lock();
    return ok;
  }

  asio::awaitable<void> wire(int from, zolv_network::NodeCommandReceiver rx) {
    for (;;) {
      auto cmd = co_await rx.receive();
      if (!cmd) co_return;
      SentCommand record{from, std::nullopt, {}, std::nullopt};
      std::optional<std::pair<int, NodeEvent>> forward;
      if (const auto* m = cmd->get_if<NodeCommand::SendMessage>()) {
        record.to = m->peer.to_string();
        record.payload = m->data;
        std::lock_guard lk(mutex_);
        for (std::size_t i = 0; i < peers_.size(); ++i) {
          if (peers_[i].id == m->peer && wire_on &&
              (!wire_filter || wire_filter(from, static_cast<int>(i), m->data))) {
            forward.emplace(static_cast<int>(i), NodeEvent::MessageReceived{peers_[from].id, m->data});
          }
        }
      } else if (const auto* d = cmd->get_if<NodeCommand::Dial>()) {
        record.dial = d->address.to_string();
      }
      {
        std::lock_guard lk(mutex_);
        commands_.push_back(record);
        cv_.notify_all();
      }
      if (forward) {
        zolv_network::NodeEventSender tx;
        {
          std::lock_guard lk(mutex_);
          tx = peers_[forward->first].events;
        }
        (void)co_await tx.send(std::move(forward->second));
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<EmittedEvent> emitted_;
  std::vector<SentCommand> commands_;
  std::atomic<int64_t> clock_offset_ms_{0};
  std::atomic<int> running_{0};
  std::atomic<uint32_t> markers_{0};
  std::optional<LineCapture> network_log_;
  // Last, so it goes first: abandoned coroutines are destroyed while the rest still exists.
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace zolv_desktop_lib::test
