/*
 * Stands in for the DNS-SD daemon so that discovery can be tested without a network. A test fills
 * the public script fields, hands the client to the code under test, and later reads back what was
 * registered, browsed and queried through accessors that copy under the lock. Each browse takes a
 * copy of one scripted window and plays it event by event, then waits out its timeout like a quiet
 * network. One mutex guards the recorded state for the client, its browsers and its registrations,
 * which refer back to the client and so must not outlive it. The script fields are set without
 * that lock, so fill them before discovery starts.
 */
#pragma once
// An in-process DNS-SD client: scripted browse windows, canned A records, and a record of which
// thread made each call.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <zolv_platform/dnssd.hpp>

namespace zolv_test {

class FakeDnssd final : public zolv_platform::dnssd::Client {
 public:
  using Event = zolv_platform::dnssd::BrowseEvent;

  // Events of each browse, in order; browses after the last script get the last one again.
  std::vector<std::vector<Event>> windows;
  // When set, the call fails with this text, but its thread, and for a browse its count, is still
  // recorded.
  std::optional<std::string> register_error;
  std::optional<std::string> browse_error;
  // Looked up by the exact host text, so case and a trailing dot matter here.
  std::map<std::string, std::string> a_records;

  struct Registered {
    std::string type, name;
    uint16_t port;
    zolv_platform::dnssd::TxtEntries txt;
  };

  std::vector<Registered> registered() {
    std::lock_guard lock(mutex_);
    return registered_;
  }
  int browse_calls() {
    std::lock_guard lock(mutex_);
    return browse_calls_;
  }
  std::vector<std::string> a_queries() {
    std::lock_guard lock(mutex_);
    return a_queries_;
  }
  std::set<std::thread::id> call_threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }
  // False before the first registration, true after it, and false again once the returned handle
  // is destroyed.
  bool registration_live() {
    std::lock_guard lock(mutex_);
    return *live_;
  }

  std::expected<std::unique_ptr<zolv_platform::dnssd::Registration>, std::string> register_service(
      const std::string& type, const std::string& name, uint16_t port,
      const zolv_platform::dnssd::TxtEntries& txt) override {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    if (register_error) return std::unexpected(*register_error);
    registered_.push_back({type, name, port, txt});
    *live_ = true;
    return std::make_unique<Reg>(live_, mutex_);
  }

  std::expected<std::unique_ptr<zolv_platform::dnssd::Browser>, std::string> browse(const std::string&) override {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    ++browse_calls_;
    if (browse_error) return std::unexpected(*browse_error);
    std::deque<Event> events;
    if (!windows.empty()) {
      // The counter was already raised, so the first browse reads index 0. With two windows, calls
      // 1, 2 and 3 read indexes 0, 1 and 1.
      const auto& w = windows[std::min<std::size_t>(browse_calls_ - 1, windows.size() - 1)];
      events.assign(w.begin(), w.end());
    }
    return std::make_unique<Browser>(*this, std::move(events));
  }

  std::optional<std::string> query_a_record(const std::string& host, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    threads_.insert(std::this_thread::get_id());
    a_queries_.push_back(host);
    auto it = a_records.find(host);
    if (it == a_records.end()) return std::nullopt;
    return it->second;
  }

  // The flag is set under the mutex so that a browser about to wait cannot miss it. It is never
  // cleared: each later `next` fails at once.
  void interrupt() override {
    {
      std::lock_guard lock(mutex_);
      interrupted_ = true;
    }
    cv_.notify_all();
  }

 private:
  struct Reg final : zolv_platform::dnssd::Registration {
    Reg(std::shared_ptr<bool> live, std::mutex& m) : live_(std::move(live)), mutex_(m) {}
    ~Reg() override {
      std::lock_guard lock(mutex_);
      *live_ = false;
    }
    std::shared_ptr<bool> live_;
    std::mutex& mutex_;
  };

  class Browser final : public zolv_platform::dnssd::Browser {
   public:
    Browser(FakeDnssd& f, std::deque<Event> events) : fake_(f), events_(std::move(events)) {}
    // Three outcomes: an event, an empty optional when the timeout passes, or an error after an
    // interrupt. The interrupt is checked first, so events still queued are then dropped.
    std::expected<std::optional<Event>, std::string> next(std::chrono::milliseconds timeout) override {
      std::unique_lock lock(fake_.mutex_);
      fake_.threads_.insert(std::this_thread::get_id());
      if (fake_.interrupted_) return std::unexpected(std::string("interrupted"));
      if (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.pop_front();
        return e;
      }
      // Waiting releases the mutex, so the accessors and `interrupt` can run meanwhile; the
      // predicate filters spurious wake-ups.
      if (fake_.cv_.wait_for(lock, timeout, [&] { return fake_.interrupted_; }))
        return std::unexpected(std::string("interrupted"));
      return std::optional<Event>();
    }

   private:
    FakeDnssd& fake_;
    std::deque<Event> events_;
  };

  std::mutex mutex_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  int browse_calls_ = 0;
  std::vector<Registered> registered_;
  std::vector<std::string> a_queries_;
  std::set<std::thread::id> threads_;
  std::shared_ptr<bool> live_ = std::make_shared<bool>(false);
};

inline zolv_platform::dnssd::BrowseEvent added(std::string name, std::string host, uint16_t port,
                                               zolv_platform::dnssd::TxtEntries txt = {}) {
  return {true, {std::move(name), std::move(host), port, std::move(txt)}};
}
// A removal carries only the instance name; host, port and TXT stay empty.
inline zolv_platform::dnssd::BrowseEvent removed(std::string name) { return {false, {std::move(name), {}, 0, {}}}; }

}  // namespace zolv_test
