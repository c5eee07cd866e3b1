/*
 * Runs a named command from the built table on a two-thread pool inside this process and turns its
 * callback answer into a plain return value. The calling thread blocks on a future until the
 * command resolves it, so calls have to come from outside the pool.
 */
#pragma once
// Calls one command of the built table in this process and waits for its answer.
#include <future>
#include <memory>
#include <string>

#include <asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib::test {

class CommandCaller {
 public:
  explicit CommandCaller(std::shared_ptr<ZolvState> state)
      : state_(std::move(state)), table_(build_command_table()), app_(pool_.get_executor(), nullptr) {}
  ~CommandCaller() { pool_.join(); }

  CommandResult call(const std::string& name, nlohmann::json args = nlohmann::json::object()) {
    auto done = std::make_shared<std::promise<CommandResult>>();
    auto answer = done->get_future();
    Invocation invocation{name, std::move(args), [done](CommandResult r) { done->set_value(std::move(r)); }};
    // A refused dispatch leaves the promise unset, so the error is returned here instead of
    // waiting for an answer that would not come.
    if (!table_.dispatch(invocation, state_, app_)) return std::unexpected(command_not_found(name));
    return answer.get();
  }

 private:
  asio::thread_pool pool_{2};
  std::shared_ptr<ZolvState> state_;
  CommandTable table_;
  AppHandle app_;
};

}  // namespace zolv_desktop_lib::test
