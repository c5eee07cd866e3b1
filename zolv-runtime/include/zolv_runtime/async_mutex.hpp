#pragma once
// An asynchronous mutex on Asio (Asio has none): a task that waits for it is suspended, not its
// thread. Each task started through spawn_task() runs on a TaskExecutor that remembers which
// ranked mutexes the task holds, so taking them out of their order can be caught at once instead
// of as a deadlock weeks later.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/execution.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/query.hpp>
#include <asio/require.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include "zolv_runtime/executor_target.hpp"

namespace zolv_runtime {

// --- Lock-order checking -------------------------------------------------------------------

// Active by default in builds without NDEBUG; tests and debugging sessions can switch it on in
// any build (also through the environment variable ZOLV_LOCK_ORDER_CHECK=1 at start-up).
bool lock_order_checking();
void set_lock_order_checking(bool on);

// Called with a description of the wrong acquisition. The default handler logs it at critical
// level and aborts; tests install their own. Returns the previous handler.
using LockOrderHandler = std::function<void(const std::string& what)>;
LockOrderHandler set_lock_order_handler(LockOrderHandler handler);

class AsyncMutex;

// What one task holds. Shared by the task's executor copies.
class TaskContext {
 public:
  struct Held {
    const AsyncMutex* mutex;
    unsigned rank;
    const char* name;
  };
  // Reports a violation when `m` may not be taken while the held ones are held.
  void check_before(const AsyncMutex& m) const;
  void acquired(const AsyncMutex& m);
  void released(const AsyncMutex& m);

 private:
  mutable std::mutex mutex_;
  std::vector<Held> held_;
};

// An executor that forwards everything to an inner one and carries the task's TaskContext.
class TaskExecutor {
 public:
  TaskExecutor(asio::any_io_executor inner, std::shared_ptr<TaskContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)) {}

  TaskContext* context() const { return ctx_.get(); }
  const std::shared_ptr<TaskContext>& shared_context() const { return ctx_; }
  const asio::any_io_executor& inner() const { return inner_; }

  template <typename F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
  }

  template <typename Property>
  auto query(const Property& p) const -> decltype(asio::query(std::declval<const asio::any_io_executor&>(), p)) {
    return asio::query(inner_, p);
  }

  template <typename Property>
  auto require(const Property& p) const
      -> decltype(asio::require(std::declval<const asio::any_io_executor&>(), p), TaskExecutor(*this)) {
    return TaskExecutor(asio::require(inner_, p), ctx_);
  }

  template <typename Property>
  auto prefer(const Property& p) const
      -> decltype(asio::prefer(std::declval<const asio::any_io_executor&>(), p), TaskExecutor(*this)) {
    return TaskExecutor(asio::prefer(inner_, p), ctx_);
  }

  friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.ctx_ == b.ctx_;
  }
  friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<TaskContext> ctx_;
};

// Starts `task` as a task of its own on `ex`, with lock-order bookkeeping. `done` is called with
// the exception that ended the task, if any (may be empty).
template <typename Awaitable, typename Done>
void spawn_task(const asio::any_io_executor& ex, Awaitable task, Done done) {
  TaskExecutor tex(ex, std::make_shared<TaskContext>());
  asio::co_spawn(tex, std::move(task), std::move(done));
}

// --- The mutex --------------------------------------------------------------------------------

class AsyncMutex {
 public:
  // rank 0: not part of the lock order (still caught when a task takes it twice).
  explicit AsyncMutex(unsigned rank = 0, const char* name = "mutex") : rank_(rank), name_(name) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  unsigned rank() const { return rank_; }
  const char* name() const { return name_; }

  class Guard {
   public:
    Guard() = default;
    Guard(AsyncMutex* m, std::shared_ptr<void> owner_ctx, TaskContext* ctx) : m_(m), keep_(std::move(owner_ctx)), ctx_(ctx) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), keep_(std::move(o.keep_)), ctx_(std::exchange(o.ctx_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
        keep_ = std::move(o.keep_);
        ctx_ = std::exchange(o.ctx_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    bool owns_lock() const { return m_ != nullptr; }
    void unlock() {
      if (m_ == nullptr) return;
      if (ctx_ != nullptr) ctx_->released(*m_);
      std::exchange(m_, nullptr)->release();
      keep_.reset();
      ctx_ = nullptr;
    }

   private:
    AsyncMutex* m_ = nullptr;
    std::shared_ptr<void> keep_;  // keeps the task's context alive while the lock is held
    TaskContext* ctx_ = nullptr;
  };

  // Waits for the mutex; the guard releases it.
  asio::awaitable<Guard> lock() {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<void> keep;
    TaskContext* ctx = nullptr;
    if (const TaskExecutor* tex = executor_target<TaskExecutor>(ex); tex != nullptr) {
      ctx = tex->context();
      keep = tex->shared_context();
      if (ctx != nullptr && lock_order_checking()) ctx->check_before(*this);
    }
    if (!try_acquire()) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { enqueue(std::move(handler)); }, asio::use_awaitable);
      // Ownership was handed over by release().
    }
    if (ctx != nullptr) ctx->acquired(*this);
    co_return Guard(this, std::move(keep), ctx);
  }

  // Takes the mutex only when it is free at once (no lock-order bookkeeping).
  std::optional<Guard> try_lock() {
    if (!try_acquire()) return std::nullopt;
    return Guard(this, nullptr, nullptr);
  }

  bool locked() const {
    std::lock_guard lk(state_);
    return locked_;
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void resume() = 0;
  };
  template <typename Handler>
  struct WaiterImpl final : Waiter {
    explicit WaiterImpl(Handler h)
        : handler(std::move(h)),
          work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
    void resume() override {
      auto ex = asio::get_associated_executor(handler);
      asio::post(ex, std::move(handler));
    }
    Handler handler;
    decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                          asio::execution::outstanding_work.tracked)) work;
  };

  bool try_acquire() {
    std::lock_guard lk(state_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  template <typename Handler>
  void enqueue(Handler h) {
    std::unique_ptr<Waiter> w = std::make_unique<WaiterImpl<Handler>>(std::move(h));
    {
      std::lock_guard lk(state_);
      if (locked_) {
        waiters_.push_back(std::move(w));
        return;
      }
      locked_ = true;  // released while we were getting ready to wait
    }
    w->resume();
  }

  void release() {
    std::unique_ptr<Waiter> next;
    {
      std::lock_guard lk(state_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();  // stays locked: ownership passes to `next`
    }
    next->resume();
  }

  unsigned rank_;
  const char* name_;
  mutable std::mutex state_;
  bool locked_ = false;
  std::deque<std::unique_ptr<Waiter>> waiters_;
};

// A value behind its own AsyncMutex, allocated on its own and shared: copies of the handle share
// the one mutex and value.
template <typename T>
class AsyncField {
 public:
  class Locked {
   public:
    Locked(AsyncMutex::Guard g, std::shared_ptr<void> keep, T* v) : keep_(std::move(keep)), guard_(std::move(g)), v_(v) {}
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&& o) noexcept {
      if (this != &o) {
        guard_.unlock();  // before our cell may go
        keep_ = std::move(o.keep_);
        guard_ = std::move(o.guard_);
        v_ = o.v_;
      }
      return *this;
    }
    T& operator*() const { return *v_; }
    T* operator->() const { return v_; }
    T& get() const { return *v_; }
    void unlock() { guard_.unlock(); }

   private:
    std::shared_ptr<void> keep_;  // declared first: the guard releases before the cell may go
    AsyncMutex::Guard guard_;
    T* v_;
  };

  AsyncField(unsigned rank, const char* name, T initial = T())
      : cell_(std::make_shared<Cell>(rank, name, std::move(initial))) {}

  asio::awaitable<Locked> lock() const {
    auto cell = cell_;
    auto g = co_await cell->mutex.lock();
    co_return Locked(std::move(g), cell, &cell->value);
  }

  // A lock held for one statement, as one line: a copy of the value, a result computed from it,
  // a new value, or a change made in place. `fn` runs under the lock and must not wait.
  asio::awaitable<T> read() const {
    auto l = co_await lock();
    co_return *l;
  }
  template <typename F>
  asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&, const T&>>> read(F fn) const {
    auto l = co_await lock();
    co_return fn(std::as_const(*l));
  }
  template <typename U>
  asio::awaitable<void> assign(U&& value) const {
    auto l = co_await lock();
    *l = std::forward<U>(value);
  }
  template <typename F>
  asio::awaitable<std::remove_cvref_t<std::invoke_result_t<F&, T&>>> modify(F fn) const {
    auto l = co_await lock();
    co_return fn(*l);
  }

  std::optional<Locked> try_lock() const {
    auto g = cell_->mutex.try_lock();
    if (!g) return std::nullopt;
    return Locked(std::move(*g), cell_, &cell_->value);
  }

  AsyncMutex& mutex() const { return cell_->mutex; }
  bool shares_with(const AsyncField& o) const { return cell_ == o.cell_; }

 private:
  struct Cell {
    Cell(unsigned rank, const char* name, T v) : mutex(rank, name), value(std::move(v)) {}
    AsyncMutex mutex;
    T value;
  };
  std::shared_ptr<Cell> cell_;
};

}  // namespace zolv_runtime
