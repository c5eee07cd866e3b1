/*
 * Hands out shares of a fixed number of bytes as leases, which give their share back when reset.
 * The handles and leases of one budget point to the same State, whose mutex guards the count in
 * use and a queue of waiters served in arrival order. A budget may sit inside a wider one: a
 * request is charged to its own State first, then to the wider one, and the lease carries both
 * charges.
 */
#include "zolv_p2p/byte_budget.hpp"

#include <asio/this_coro.hpp>
#include <zolv_runtime/signal.hpp>

namespace zolv_p2p {

using zolv_runtime::Signal;

struct ByteBudget::State {
  struct Waiter {
    std::size_t bytes;
    std::shared_ptr<Signal> signal;
    bool granted = false;
  };

  explicit State(std::size_t l) : limit(l) {}

  // An idle budget takes a request of any size; otherwise one above the limit would wait for ever.
  // With limit 100, a request for 150 passes at used 0, and then nothing more fits until it is
  // released.
  bool fits(std::size_t n) const { return used + n <= limit || used == 0; }

  // Grants waiters in arrival order while they fit. Caller holds `mutex`.
  void grant_waiters() {
    while (!waiters.empty() && fits(waiters.front()->bytes)) {
      auto w = waiters.front();
      waiters.pop_front();
      used += w->bytes;
      w->granted = true;
      w->signal->notify();
    }
  }

  void release(std::size_t n) {
    std::lock_guard lock(mutex);
    used -= n;
    grant_waiters();
  }

  std::mutex mutex;
  std::size_t limit;
  std::size_t used = 0;
  std::list<std::shared_ptr<Waiter>> waiters;
};

ByteBudget::Lease& ByteBudget::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    bytes_ = o.bytes_;
    outer_ = std::move(o.outer_);
    o.bytes_ = 0;
  }
  return *this;
}

void ByteBudget::Lease::reset() {
  if (state_ && bytes_ > 0) state_->release(bytes_);
  state_.reset();
  bytes_ = 0;
  outer_.reset();
}

ByteBudget::ByteBudget(std::size_t limit) : state_(std::make_shared<State>(limit)) {}

ByteBudget::ByteBudget(std::size_t limit, ByteBudget outer)
    : state_(std::make_shared<State>(limit)), outer_(std::move(outer.state_)) {}

std::optional<ByteBudget::Lease> ByteBudget::try_acquire(std::size_t n) {
  std::optional<Lease> own;
  {
    std::lock_guard lock(state_->mutex);
    // A request that would fit is still refused while others wait, so it cannot overtake them.
    if (!state_->waiters.empty() || !state_->fits(n)) return std::nullopt;
    state_->used += n;
    own.emplace(Lease(state_, n));
  }
  if (outer_) {
    // This temporary handle has no outer_ of its own, so the nesting ends after one wider level.
    ByteBudget outer(0);
    outer.state_ = outer_;
    auto wide = outer.try_acquire(n);
    if (!wide) return std::nullopt;  // `own` gives its share back
    own->outer_ = std::make_unique<Lease>(std::move(*wide));
  }
  return own;
}

asio::awaitable<ByteBudget::Lease> ByteBudget::acquire(std::size_t n) {
  // The own share stays held while the wider budget is awaited.
  Lease own = co_await acquire_own(n);
  if (outer_) {
    ByteBudget outer(0);
    outer.state_ = outer_;
    Lease wide = co_await outer.acquire(n);
    own.outer_ = std::make_unique<Lease>(std::move(wide));
  }
  co_return own;
}

asio::awaitable<ByteBudget::Lease> ByteBudget::acquire_own(std::size_t n) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<State::Waiter> waiter;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty() && state_->fits(n)) {
      state_->used += n;
      co_return Lease(state_, n);
    }
    waiter = std::make_shared<State::Waiter>(State::Waiter{n, std::make_shared<Signal>(executor)});
    state_->waiters.push_back(waiter);
  }
  // The flag under the mutex is the truth: a grant may race a cancellation.
  const asio::error_code ec = co_await waiter->signal->wait();
  std::lock_guard lock(state_->mutex);
  // A waiter granted before its cancellation keeps the grant: its bytes are already counted in
  // used, and the lease below must own them.
  if (!waiter->granted) {
    // Cancelled while waiting: leave the queue, and let the next waiters move up.
    state_->waiters.remove(waiter);
    state_->grant_waiters();
    throw asio::system_error(ec ? ec : asio::error::operation_aborted);
  }
  co_return Lease(state_, n);
}

std::size_t ByteBudget::limit() const { return state_->limit; }

std::size_t ByteBudget::in_use() const {
  std::lock_guard lock(state_->mutex);
  return state_->used;
}

}  // namespace zolv_p2p
