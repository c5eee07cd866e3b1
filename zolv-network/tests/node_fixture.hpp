/*
 * Lets a test run the node with no real network and then compare what it did. The test keeps a
 * shared State while the node owns the FakeSwarm built on it: events pushed into State reach the
 * node through a channel, and the node's calls come back as strings in the order they were made.
 * LogCapture does the same for log lines by hooking a sink into the node's loggers.
 * RecordingResponder notes how each inbound request was answered, again in a shared object that
 * outlives the responder.
 */
#pragma once
// Test helpers for the node: a fake swarm the test drives by hand, a log capture for the node's
// targets, and the shared loop runner.
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <zolv_runtime/log.hpp>
#include <zolv_test/run.hpp>

#include <zolv_runtime/channel.hpp>
#include "zolv_network/node.hpp"
#include "zolv_network/swarm.hpp"

namespace zolv_network::testing {

using namespace std::chrono_literals;

using zolv_test::eventually;
using zolv_test::run;
using zolv_test::sleep_for;

struct LogLine {
  std::string target;
  spdlog::level::level_enum level;
  std::string text;
  friend bool operator==(const LogLine&, const LogLine&) = default;
};
// gtest uses this operator to print the lines when a comparison of captured logs fails.
inline std::ostream& operator<<(std::ostream& os, const LogLine& l) {
  return os << l.target << " " << spdlog::level::to_string_view(l.level).data() << " " << l.text;
}

// Captures what the node's targets log while it lives.
class LogCapture {
 public:
  // The level drops to trace because a logger discards lines below its level before any sink sees
  // them, and tests check debug lines too. spdlog does not lock a logger's sink list, so create
  // and destroy a capture while no other thread is logging.
  LogCapture() : sink_(std::make_shared<Sink>()) {
    for (const auto t : {zolv_runtime::logging::kNetworkNode, zolv_runtime::logging::kDesktopNetwork}) {
      auto l = zolv_runtime::logging::logger(t);
      l->sinks().push_back(sink_);
      l->set_level(spdlog::level::trace);
      loggers_.push_back(l);
    }
  }
  // The loggers can outlive this object, so the sink has to be taken out again; otherwise later
  // tests would keep writing into it.
  ~LogCapture() {
    for (auto& l : loggers_) {
      auto& s = l->sinks();
      s.erase(std::remove(s.begin(), s.end(), sink_), s.end());
    }
  }
  std::vector<LogLine> lines() const {
    // base_sink holds this same mutex while it calls sink_it_, so the copy never sees a half-added
    // line.
    std::lock_guard lock(sink_->mutex_);
    return sink_->lines;
  }
  bool contains(const std::string& text) const {
    for (auto& l : lines())
      if (l.text == text) return true;
    return false;
  }

 private:
  // The using-declaration makes the base's protected mutex_ reachable from lines(), which needs it
  // to copy the vector.
  struct Sink : spdlog::sinks::base_sink<std::mutex> {
    using spdlog::sinks::base_sink<std::mutex>::mutex_;
    std::vector<LogLine> lines;
    void sink_it_(const spdlog::details::log_msg& msg) override {
      // The message only holds views that are valid during this call, so name and text are copied.
      // The payload is the bare text, without the timestamp or level a formatter would add.
      lines.push_back(LogLine{std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                              std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}
  };
  std::shared_ptr<Sink> sink_;
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

// A swarm the test drives: it records what the node asks of it and delivers the events the test
// pushes.
class FakeSwarm final : public Swarm {
 public:
  // Shared between test and swarm because the node owns the swarm and destroys it when it ends,
  // while the test still reads the calls afterwards.
  struct State {
    zolv_p2p::PeerId local = zolv_p2p::PeerId::random();
    std::optional<std::string> listen_error;
    std::vector<std::string> calls;
    std::vector<zolv_p2p::KadRecord> put_records;
    std::set<zolv_p2p::PeerId> connected;
    std::set<std::string> dialing;
    ChannelSender<SwarmEvent> events;
    std::function<std::size_t()> pending;  // events not yet taken by the node
    bool shut_down = false;
  };

  FakeSwarm(asio::any_io_executor ex, std::shared_ptr<State> state) : ex_(std::move(ex)), state_(std::move(state)) {
    // The channel exists from construction on, so a test can push up to 256 events before the node
    // starts. state->events is unusable until a FakeSwarm has been built on the state.
    auto [tx, rx] = make_channel<SwarmEvent>(256);
    state_->events = std::move(tx);
    rx_ = std::move(rx);
    state_->pending = [this] { return rx_.size(); };
  }
  // `pending` captured `this`. Replacing it means that a test still polling after the node has
  // gone reads 0 instead of touching a destroyed receiver.
  ~FakeSwarm() override { state_->pending = [] { return std::size_t{0}; }; }

  const zolv_p2p::PeerId& local_peer_id() const override { return state_->local; }
  asio::any_io_executor executor() const override { return ex_; }
  std::expected<void, std::string> listen_on(const zolv_p2p::Multiaddr& a) override {
    // Recorded before the error is returned, so a failed listen still shows up in calls.
    state_->calls.push_back("listen " + a.to_string());
    if (state_->listen_error) return std::unexpected(*state_->listen_error);
    return {};
  }
  std::expected<void, std::string> dial(const zolv_p2p::Multiaddr& a) override {
    state_->calls.push_back("dial " + a.to_string());
    // Nothing here removes an entry, so an address counts as being dialled for the rest of the
    // test. The key is the full text: the same address with and without a peer id are two entries.
    state_->dialing.insert(a.to_string());
    return {};
  }
  // Only the test fills `connected`; pushing a ConnectionEstablished event does not change it.
  bool is_connected(const zolv_p2p::PeerId& p) const override { return state_->connected.count(p) > 0; }
  bool is_dialing(const zolv_p2p::Multiaddr& a) const override { return state_->dialing.count(a.to_string()) > 0; }
  // Only waits until something may be taken; try_next_event then removes the event without
  // blocking.
  asio::awaitable<void> event_ready() override { co_await rx_.ready(); }
  bool has_event() const override { return rx_.size() > 0; }
  std::optional<SwarmEvent> try_next_event() override { return rx_.try_receive(); }
  void kad_add_address(const zolv_p2p::PeerId& p, const zolv_p2p::Multiaddr& a) override {
    state_->calls.push_back("kad_add " + p.to_string() + " " + a.to_string());
  }
  // Always fails, so a test that starts listening with bootstrap entries also shows that a failed
  // bootstrap does not stop the node.
  std::expected<void, std::string> kad_bootstrap() override {
    state_->calls.push_back("bootstrap");
    return std::unexpected(std::string("no known peers"));
  }
  void kad_get_record(std::vector<uint8_t> key) override {
    state_->calls.push_back("get " + std::string(key.begin(), key.end()));
  }
  std::expected<void, std::string> kad_put_record(zolv_p2p::KadRecord record) override {
    // The key is read before the record is moved into put_records on the next line.
    state_->calls.push_back("put " + std::string(record.key.begin(), record.key.end()));
    state_->put_records.push_back(std::move(record));
    return {};
  }
  void add_peer_address(const zolv_p2p::PeerId& p, const zolv_p2p::Multiaddr& a) override {
    state_->calls.push_back("address " + p.to_string() + " " + a.to_string());
  }
  void send_request(const zolv_p2p::PeerId& p, MessageRequest r) override {
    state_->calls.push_back("send " + p.to_string() + " " + std::to_string(r.data.size()));
  }
  void shutdown() override { state_->shut_down = true; }

 private:
  asio::any_io_executor ex_;
  std::shared_ptr<State> state_;
  ChannelReceiver<SwarmEvent> rx_;
};

// Answers recorded by a test responder.
struct Answers {
  // One entry per answer in the order given, so the size also tells how many requests have been
  // answered.
  std::vector<bool> accepted;
};
class RecordingResponder final : public MessageResponder {
 public:
  explicit RecordingResponder(std::shared_ptr<Answers> a) : answers_(std::move(a)) {}
  bool send(MessageResponse r) override {
    answers_->accepted.push_back(r.accepted);
    return true;
  }

 private:
  std::shared_ptr<Answers> answers_;
};

}  // namespace zolv_network::testing
