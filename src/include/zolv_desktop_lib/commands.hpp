#pragma once
// The command table: every command name the front-end may call, the handlers that are built,
// argument reading with the framework's error texts, and dispatch of each call as a task of its
// own on the shared runtime.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "zolv_desktop_lib/app_handle.hpp"
#include "zolv_desktop_lib/responses.hpp"

namespace zolv_desktop_lib {

class ZolvState;

// The arguments object of one call, read key by key. Errors are the framework's texts; they name
// the key and the command and never show the value (a PIN is an argument).
class Args {
 public:
  Args(std::string command, nlohmann::json args) : command_(std::move(command)), args_(std::move(args)) {}

  // A missing key or JSON null is an error.
  template <typename T>
  std::expected<T, std::string> required(std::string_view key) const;
  // A missing key or JSON null gives nullopt.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional(std::string_view key) const;

  const std::string& command() const { return command_; }
  const nlohmann::json& raw() const { return args_; }

  // The time a send command took as it arrived (commands arrive in order, but run side by side):
  // its message's time, so the list keeps the order in which the user sent them.
  std::optional<uint64_t> sent_at() const { return sent_at_; }
  void set_sent_at(uint64_t t) { sent_at_ = t; }

 private:
  template <typename T>
  std::expected<T, std::string> convert(std::string_view key, const nlohmann::json& v) const;
  std::string error(std::string_view key, std::string_view cause) const;

  std::string command_;
  nlohmann::json args_;
  std::optional<uint64_t> sent_at_;
};
// Supported types: std::string, bool, uint32_t, uint64_t, double, nlohmann::json (any value).

using Handler = std::function<asio::awaitable<CommandResult>(const Args& args, ZolvState& state, const AppHandle& app)>;

// An answer the command wrote itself: one compact JSON value in valid UTF-8, the very text the
// dump of its tree would be. A list of a thousand is cheaper written than built as a tree.
struct WrittenAnswer {
  std::string json;
};
using WrittenResult = std::expected<WrittenAnswer, std::string>;
using WrittenHandler =
    std::function<asio::awaitable<WrittenResult>(const Args& args, ZolvState& state, const AppHandle& app)>;

// Every command name the front-end knows (97).
const std::array<std::string_view, 97>& known_command_names();
bool is_known_command(std::string_view name);

// "Command {} not found": the framework's answer for a name without a handler.
std::string command_not_found(std::string_view name);

struct Invocation {
  std::string name;
  nlohmann::json args;
  // One of the two is called, exactly once. A command that writes its answer as text answers
  // through resolve_written when the caller set it (callers that pass answers on as text), else
  // through resolve with the text read back into a tree; every other command through resolve.
  std::function<void(CommandResult)> resolve;
  std::function<void(WrittenResult)> resolve_written;
};

class CommandTable {
 public:
  // Binds a handler to one of the known names. Binding an unknown name or a name twice is a
  // programming error and ends the process.
  void add(std::string_view name, Handler handler);
  // The same for a command that writes its answer as text.
  void add_written(std::string_view name, WrittenHandler handler);
  bool contains(std::string_view name) const;
  std::size_t size() const { return handlers_.size(); }

  // Exact, case-sensitive lookup. Found: moves the invocation into a new task on app's executor
  // and returns true at once. Not found: returns false and leaves the invocation untouched.
  bool dispatch(Invocation& invocation, std::shared_ptr<ZolvState> state, const AppHandle& app) const;

 private:
  std::map<std::string, std::variant<Handler, WrittenHandler>, std::less<>> handlers_;
};

// The table with every handler that is built.
CommandTable build_command_table();

}  // namespace zolv_desktop_lib
