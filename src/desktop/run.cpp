#include "run.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <zolv_crypto/clock.hpp>
#include <zolv_platform/app_dirs.hpp>
#include <zolv_platform/embedded_assets.hpp>
#include <zolv_platform/files.hpp>
#include <zolv_platform/notifications.hpp>
#include <zolv_shell/shell.hpp>

#include "zolv_desktop_lib/blocking.hpp"
#include "zolv_desktop_lib/commands.hpp"
#include "zolv_desktop_lib/driver_clock.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/pin_auth.hpp"
#include "zolv_desktop_lib/runtime.hpp"
#include "zolv_desktop_lib/state.hpp"

namespace zolv_desktop_lib {
namespace {

// The stack of the thread that unpacks the embedded page.
constexpr size_t kContextThreadStack = 8u * 1024 * 1024;

struct Assets {
  std::optional<zolv_platform::AssetTable> page;
  std::optional<zolv_platform::AssetTable> icons;
  std::string error;
};

void* unpack_assets(void* arg) {
  auto* out = static_cast<Assets*>(arg);
  auto page = zolv_platform::AssetTable::unpack(zolv_platform::embedded_frontend());
  auto icons = zolv_platform::AssetTable::unpack(zolv_platform::embedded_icons());
  if (!page || page->find("index.html") == nullptr) {
    out->error = page ? "index.html missing" : page.error();
  } else if (!icons) {
    out->error = icons.error();
  } else {
    out->page = std::move(*page);
    out->icons = std::move(*icons);
  }
  return nullptr;
}

// The shell's clipboard as commands use it: the GTK calls wait on the blocking pool.
class ShellClipboard final : public Clipboard {
 public:
  explicit ShellClipboard(std::shared_ptr<zolv_shell::GtkMainClipboard> gtk) : gtk_(std::move(gtk)) {}
  asio::awaitable<std::expected<void, std::string>> write_text(std::string text) override {
    // Named, not built in the co_await'ed call's arguments (GCC 12 would destroy it twice).
    auto set = [gtk = gtk_, text] { return gtk->set_text(text); };
    co_return co_await run_blocking(set);
  }
  asio::awaitable<std::expected<std::string, std::string>> read_text() override {
    auto read = [gtk = gtk_] { return gtk->read_text(); };
    co_return co_await run_blocking(read);
  }

 private:
  std::shared_ptr<zolv_shell::GtkMainClipboard> gtk_;
};

int usage() {
  std::fputs("usage: zolv-desktop [--automation [--test-kdf] [--manual-clock <unix ms>]]\n", stderr);
  return 2;
}


// {"ms": <unix ms>} sets the manual clock; known only with --manual-clock.
constexpr std::string_view kSetClockCommand = "test:set_clock";


}  // namespace

int run(int argc, char** argv) {
  bool automation = false;
  bool test_kdf = false;
  std::optional<int64_t> manual_clock_start;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--automation") {
      automation = true;
    } else if (arg == "--test-kdf") {
      test_kdf = true;
    } else if (arg == "--manual-clock" && i + 1 < argc && parse_millis(argv[i + 1])) {
      manual_clock_start = parse_millis(argv[++i]);
    } else {
      return usage();
    }
  }
  // A tiny Argon2id cost makes worthless verifiers, and a clock the page can set makes worthless
  // lockouts: only for windows driven by tests.
  if ((test_kdf || manual_clock_start) && !automation) return usage();
  if (test_kdf) pin_auth::set_kdf_params(pin_auth::kTestKdf);
  std::optional<DriverClock> clock;
  std::optional<zolv_crypto::ScopedClock> clock_scope;
  if (manual_clock_start) {
    clock.emplace(*manual_clock_start);
    clock_scope.emplace(*clock);
  }

  // Everything the process and its web processes create is private to the user.
  ::umask(077);

  // 1-3: logging to standard output.
  if (auto r = logging::init(logging::Output::Stdout); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  auto log = logging::logger(logging::kDesktop);
  log->info("[ZOLV] Desktop app starting...");

  // 4: plug-ins, in order: notifications, clipboard (shell-open and dialogs live in the shell's
  // bridge; no file-system operation is offered to the page).
  const auto notifications = zolv_platform::desktop_notifier();
  auto clipboard = std::make_shared<zolv_shell::GtkMainClipboard>();

  // 5-6: the state (reads the key store on this thread, before any window shows) and the table.
  auto state = ZolvState::create();
  const auto table = build_command_table();

  // 7: the embedded page, unpacked and checked on a thread with an 8 MiB stack.
  Assets assets;
  pthread_attr_t attr;
  pthread_t thread;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextThreadStack);
  const int created = pthread_create(&thread, &attr, unpack_assets, &assets);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    return 1;
  }
  pthread_join(thread, nullptr);
  if (!assets.page) {
    std::fprintf(stderr, "error: the generated context failed during creation: %s\n", assets.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }

  const auto data_dir = zolv_platform::app_data_dir();
  if (!data_dir) {
    std::fputs("error while running ZOLV desktop: no home folder to keep data in\n", stderr);
    return 1;
  }

  // The web process's GL shader cache stays inside the data folder. Mesa makes only the last
  // folder itself and otherwise compiles every shader again at each start.
  const auto shader_cache = *data_dir / "webview" / "cache" / "mesa";
  (void)zolv_platform::create_private_dirs(shader_cache.parent_path());
  ::setenv("MESA_SHADER_CACHE_DIR", shader_cache.c_str(), 0);

  Runtime runtime(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));

  std::atomic<zolv_shell::Shell*> shell_ptr = nullptr;
  const AppHandle app(
      runtime.executor(),
      [&shell_ptr](const std::string& event, const ordered_json& payload) {
        if (auto* shell = shell_ptr.load()) {
          shell->emit(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        }
      },
      std::make_shared<ShellClipboard>(clipboard), notifications);

  zolv_shell::ShellOptions options;
  options.automation = automation;
  options.webview_data_dir = *data_dir / "webview";
  options.log = log;
  options.clipboard = clipboard;
  DriverClock* settable = clock ? &*clock : nullptr;
  options.dispatch = [&table, &state, &app, settable](std::string cmd, nlohmann::json args, zolv_shell::Reply reply) {
    if (settable != nullptr && cmd == kSetClockCommand) {
      const auto ms = args.is_object() ? args.find("ms") : args.end();
      if (!args.is_object() || ms == args.end() || !ms->is_number_integer() ||
          (ms->is_number_unsigned() && ms->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
        reply(std::unexpected(std::string("Invalid args: ms must be an integer")));
        return;
      }
      settable->set(ms->get<int64_t>());
      reply(ordered_json(nullptr));
      return;
    }
    Invocation invocation{std::move(cmd), std::move(args), [reply](CommandResult r) { reply(std::move(r)); },
                          [reply](WrittenResult r) {
                            if (!r) return reply(std::unexpected(std::move(r.error())));
                            reply(zolv_shell::AnswerText{std::move(r->json)});
                          }};
    if (!table.dispatch(invocation, state, app)) reply(std::unexpected(command_not_found(invocation.name)));
  };

  // 8: the event loop on this thread.
  int status;
  {
    zolv_shell::Shell shell(std::move(options), std::move(*assets.page), std::move(*assets.icons));
    shell_ptr = &shell;
    status = shell.run(argv[0]);
    shell_ptr = nullptr;
  }
  if (status != 0) std::fprintf(stderr, "error while running ZOLV desktop: exit status %d\n", status);

  runtime.shutdown(*state, std::chrono::seconds(3));
  return status;
}

}  // namespace zolv_desktop_lib
