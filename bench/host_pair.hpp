/*
 * Builds two loopback hosts, with `b` run by a background thread and `a` run only by the thread
 * that calls this object. The constructor makes both listen, gives `a` the address of `b`, and
 * starts the loops that drain events and accept requests. `send` then drives the event loop of `a`
 * until its requests have ended, so that side stands still between calls. The destructor shuts
 * both down and joins the thread before the members go.
 */
#pragma once
// Two hosts of our stack on loopback, each on a thread of its own as two peers would be: `a`
// sends message requests over one connection and `b` accepts every one. Both drain their events.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <zolv_network/messaging.hpp>
#include <zolv_p2p/host.hpp>
#include <zolv_p2p/request_response.hpp>

namespace zolv_bench {

class HostPair {
 public:
  HostPair() {
    using namespace zolv_p2p;
    RequestResponseConfig cfg;
    cfg.codec = make_request_codec<zolv_network::MessageCodec, zolv_network::MessageRequest,
                                   zolv_network::MessageResponse>();
    a_ = *Host::create(io_.get_executor(), Keypair::generate(), HostConfig{});
    b_ = *Host::create(io_b_.get_executor(), b_key_, HostConfig{});
    a_rr_ = RequestResponse::create(a_, cfg);
    b_rr_ = RequestResponse::create(b_, cfg);
    (void)a_->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    (void)b_->listen(*Multiaddr::parse("/ip4/127.0.0.1/udp/0/quic-v1"));
    // Port 0 leaves the choice to the system, so the address to dial is known only after `listen`.
    a_->add_address(b_key_.peer_id(), b_->listen_addresses().front());
    asio::co_spawn(b_->executor(), [b = b_rr_]() -> asio::awaitable<void> {
      while (auto ev = co_await b->next_event())
        if (auto* r = std::get_if<InboundRequest>(&*ev)) r->channel.send(true);
    }, asio::detached);
    asio::co_spawn(b_->executor(), [b = b_]() -> asio::awaitable<void> {
      while (co_await b->next_event()) {
      }
    }, asio::detached);
    // Until here no thread runs `io_b_`, so the setup of `b` above cannot race with its handlers.
    responder_ = std::thread([this] { io_b_.run(); });
    asio::co_spawn(a_->executor(), [a = a_]() -> asio::awaitable<void> {
      while (co_await a->next_event()) {
      }
    }, asio::detached);
    asio::co_spawn(a_->executor(), [a = a_rr_]() -> asio::awaitable<void> {
      while (co_await a->next_event()) {
      }
    }, asio::detached);
  }
  HostPair(const HostPair&) = delete;
  HostPair& operator=(const HostPair&) = delete;
  ~HostPair() {
    a_rr_->shutdown();
    a_->shutdown();
    // `b` belongs to the responder thread, so its shutdown is posted there; this thread runs `io_`
    // itself and can shut `a` down directly.
    asio::post(io_b_, [b = b_, rr = b_rr_] {
      rr->shutdown();
      b->shutdown();
    });
    io_.run_for(std::chrono::milliseconds(50));
    work_b_.reset();
    io_b_.stop();
    responder_.join();
  }

  // Sends `n` requests of `payload`, `concurrency` at a time; gives how many were accepted.
  std::size_t send(const std::vector<uint8_t>& payload, std::size_t n, int concurrency = 1) {
    // Plain counters suffice because the workers run only inside `run_one` on this thread. `done`
    // also counts failed requests, otherwise one failure would keep the loop below waiting.
    std::size_t started = 0, done = 0, accepted = 0;
    auto worker = [&]() -> asio::awaitable<void> {
      while (started < n) {
        ++started;
        auto peer = b_key_.peer_id();
        auto r = co_await a_rr_->request(peer, payload);
        if (r && *r) ++accepted;
        ++done;
      }
    };
    for (int i = 0; i < concurrency; ++i) asio::co_spawn(a_->executor(), worker(), asio::detached);
    while (done < n) io_.run_one();
    return accepted;
  }

 private:
  asio::io_context io_, io_b_;
  // Keeps `run` on the responder thread from returning whenever `b` has nothing to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_b_ = asio::make_work_guard(io_b_);
  zolv_p2p::Keypair b_key_ = zolv_p2p::Keypair::generate();
  std::shared_ptr<zolv_p2p::Host> a_, b_;
  std::shared_ptr<zolv_p2p::RequestResponse> a_rr_, b_rr_;
  std::thread responder_;
};

}  // namespace zolv_bench
