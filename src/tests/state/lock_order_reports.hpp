#pragma once
// Switches the lock-order check on and collects what it reports instead of aborting; both are
// put back as they were when this goes.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "zolv_desktop_lib/async_mutex.hpp"

namespace zolv_desktop_lib::test {

class LockOrderReports {
 public:
  LockOrderReports() : was_checking_(lock_order_checking()) {
    previous_ = set_lock_order_handler([this](const std::string& what) {
      std::lock_guard lk(mutex_);
      reports_.push_back(what);
    });
    set_lock_order_checking(true);
  }
  ~LockOrderReports() {
    set_lock_order_checking(was_checking_);
    set_lock_order_handler(std::move(previous_));
  }
  LockOrderReports(const LockOrderReports&) = delete;
  LockOrderReports& operator=(const LockOrderReports&) = delete;

  std::vector<std::string> reports() const {
    std::lock_guard lk(mutex_);
    return reports_;
  }

 private:
  const bool was_checking_;
  LockOrderHandler previous_;
  mutable std::mutex mutex_;
  std::vector<std::string> reports_;
};

}  // namespace zolv_desktop_lib::test
