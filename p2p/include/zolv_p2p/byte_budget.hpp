#pragma once
// A bound on bytes held at once (for example the requests a connection is receiving). Waiting
// for room suspends only the waiting coroutine; room is granted first come, first served. A
// budget may sit inside a wider one (all connections together): a lease then holds both.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/awaitable.hpp>

namespace zolv_p2p {

class ByteBudget {
  struct State;

 public:
  // Bytes held until the lease is dropped.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : state_(std::move(o.state_)), bytes_(o.bytes_), outer_(std::move(o.outer_)) {
      o.bytes_ = 0;
    }
    Lease& operator=(Lease&& o) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { reset(); }
    std::size_t bytes() const { return bytes_; }
    void reset();

   private:
    friend class ByteBudget;
    Lease(std::shared_ptr<State> s, std::size_t n) : state_(std::move(s)), bytes_(n) {}
    std::shared_ptr<State> state_;
    std::size_t bytes_ = 0;
    std::unique_ptr<Lease> outer_;  // the share of the wider budget
  };

  explicit ByteBudget(std::size_t limit);
  // Charges `outer` as well (after this budget, so every holder takes the two in one order).
  ByteBudget(std::size_t limit, ByteBudget outer);

  // Waits until `n` bytes fit. A request larger than the whole budget is granted once nothing
  // else is held, so it cannot wait forever.
  asio::awaitable<Lease> acquire(std::size_t n);
  std::optional<Lease> try_acquire(std::size_t n);

  std::size_t limit() const;
  std::size_t in_use() const;

 private:
  asio::awaitable<Lease> acquire_own(std::size_t n);
  std::shared_ptr<State> state_;
  std::shared_ptr<State> outer_;
};

}  // namespace zolv_p2p
