// DNS service discovery through a real avahi-daemon: the test starts a system D-Bus of its own
// (a temporary socket) and one avahi-daemon inside a network namespace it made, runs two
// discovery tasks with two QUIC hosts, and checks that avahi-browse lists both registrations and
// that each side dialled and reached the other.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <zolv_p2p/host.hpp>

#include <zolv_test/netns.hpp>
#include "zolv_desktop_lib/discovery.hpp"
#include "zolv_desktop_lib/logging.hpp"
#include "zolv_desktop_lib/state.hpp"

#include <spdlog/sinks/ringbuffer_sink.h>

namespace {

using namespace zolv_desktop_lib;
using namespace std::chrono_literals;
using zolv_test::Netns;
namespace fs = std::filesystem;

// A child process started inside a namespace; its standard output and error come through a pipe.
class Child {
 public:
  // Forks through ns.call so that the program starts inside the namespace, and keeps the pipe's
  // read end. If the pipe can't be made, pid_ and fd_ stay -1, no process exists and wait_for
  // gives false.
  Child(Netns& ns, std::vector<std::string> argv) {
    int out[2];
    // Close-on-exec keeps both pipe ends out of the executed program; the copies dup2 puts on 1
    // and 2 don't carry the flag and stay open.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ns.call([&] {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
      }
      // Only the parent gets here. It must then close its write end, or read would never report
      // end of file after the child has ended.
      return pid;
    });
    ::close(out[1]);
    fd_ = out[0];
  }
  ~Child() {
    // The guard matters: kill with pid -1 would signal every process this user may signal. Waiting
    // afterwards reaps the child, so it is gone before the objects declared ahead of it are
    // destroyed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  // Reads output until it holds `text` (true) or the child ends or `limit` passes (false).
  bool wait_for(const std::string& text, std::chrono::seconds limit = 20s) {
    // One deadline for the whole call, so a child that keeps printing can't extend the limit.
    const auto until = std::chrono::steady_clock::now() + limit;
    // Searches everything read so far, so text that arrived during an earlier call, or split over
    // two reads, is found.
    while (output_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const auto n = ::read(fd_, buf, sizeof buf);
      // 0 is end of file: no process holds the write end any more.
      if (n <= 0) return false;
      output_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::string output_;
};

// One application side: a QUIC host listening on every address, and its discovery task.
struct Side {
  // Creates the host inside the namespace. Port 0 lets the kernel pick a free port, so two sides
  // can share a namespace; the chosen port is read back here because start_discovery announces it.
  Side(Netns& ns) : ns(ns) {
    ns.call([&] {
      host = *zolv_p2p::Host::create(ns.io().get_executor(), key, zolv_p2p::HostConfig{});
      (void)host->listen(*zolv_p2p::Multiaddr::parse("/ip4/0.0.0.0/udp/0/quic-v1"));
      port = host->listen_addresses().front().quic_v1_endpoint()->port();
      asio::co_spawn(host->executor(), [this, h = host]() -> asio::awaitable<void> {
        while (auto ev = co_await h->next_event()) {
          // Only outbound connections count, so reached() proves that this side's own dial
          // succeeded, not that the peer dialled in.
          if (auto* c = std::get_if<zolv_p2p::ConnectionEstablished>(&*ev); c && c->outbound) {
            std::lock_guard lock(mutex);
            connected.insert(c->peer.to_base58());
          }
        }
      }, asio::detached);
    });
  }
  ~Side() {
    ns.call([&] {
      // Cancels through ns.call, where the task was also started, and before the members it uses
      // are destroyed.
      stop.emit(asio::cancellation_type::terminal);
      host->shutdown();
    });
    // The task refers to `stop` until it has finished.
    if (discovery_done.valid()) discovery_done.wait();
  }

  // Starts the task with a dial callback that records each address and passes it to the host. The
  // future lets the destructor wait for the end, and the bound slot is how stop reaches the task.
  void start_discovery() {
    ns.call([&] {
      discovery::DialFn dial = [this](zolv_p2p::Multiaddr a) -> asio::awaitable<void> {
        {
          std::lock_guard lock(mutex);
          dials.push_back(a.to_string());
        }
        // Posted, so the callback returns without waiting for a connection. The dial result is
        // dropped; success shows up as a ConnectionEstablished event. The copied pointer keeps the
        // host alive until the handler has run.
        asio::post(host->executor(), [h = host, a] { (void)h->dial(a); });
        co_return;
      };
      AppHandle app(ns.io().get_executor(), [](const std::string&, const ordered_json&) {});
      discovery_done = asio::co_spawn(
          ns.io(), discovery::start_dnssd_discovery(id(), port, dial, known, app, discovery::Options{}),
          asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    });
  }

  std::string id() const { return key.peer_id().to_base58(); }
  bool reached(const std::string& peer) {
    std::lock_guard lock(mutex);
    return connected.contains(peer);
  }
  // Returns a copy made under the lock, as the callback may still be appending.
  std::vector<std::string> dialled() {
    std::lock_guard lock(mutex);
    return dials;
  }

  Netns& ns;
  // Initialised before the constructor body, so the host and id() use the same key.
  zolv_p2p::Keypair key = zolv_p2p::Keypair::generate();
  std::shared_ptr<zolv_p2p::Host> host;
  uint16_t port = 0;
  AsyncField<std::vector<PeerInfo>> known{lock_rank::known_peers, "known_peers"};
  asio::cancellation_signal stop;
  std::future<void> discovery_done;
  std::mutex mutex;
  std::set<std::string> connected;
  std::vector<std::string> dials;
};

TEST(DnssdAvahi, TwoInstancesRegisterFindAndDialEachOther) {
  if (auto why = zolv_test::netns_unavailable()) GTEST_SKIP() << *why;
  for (const char* tool : {"dbus-daemon", "avahi-daemon", "avahi-browse", "unshare"})
    if (std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "needs " << tool << " (scripts/setup installs it)";

  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/zolv-dnssd-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // Declared before the daemons, so it is destroyed after them and the directory outlives the
  // processes using it.
  struct Remove {
    fs::path p;
    ~Remove() { fs::remove_all(p); }
  } remove{dir};
  const std::string bus = "unix:path=" + (dir / "bus").string();
  // The temporary stream closes at the end of the statement, so the file is complete before
  // dbus-daemon reads it.
  std::ofstream(dir / "bus.conf") << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>)" << bus << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  std::ofstream(dir / "avahi.conf") << "[server]\nuse-ipv4=yes\nuse-ipv6=no\nallow-interfaces=vzs\n"
                                       "[wide-area]\nenable-wide-area=no\n"
                                       "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

  Netns ns, other;
  ASSERT_TRUE(zolv_test::link_pair(ns, other, "vzs", "vzt", "10.88.0.1/24", "10.88.0.2/24"));
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.c_str(), 1);
  // Clears the variable on early returns from failed assertions too, and only after the sides and
  // children declared below are gone.
  struct Unset {
    ~Unset() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  } unset;

  // The printed address doubles as the ready signal: avahi-daemon needs the bus, so it starts only
  // after that line is seen.
  Child dbus(ns, {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork", "--nopidfile",
                  "--print-address=1"});
  ASSERT_TRUE(dbus.wait_for("unix:path=")) << dbus.output();
  // The daemon keeps its pid file under /run: give it a private, empty /run.
  Child avahi(ns, {"unshare", "-m", "sh", "-c",
                   "mount -t tmpfs none /run && mkdir /run/avahi-daemon && exec avahi-daemon -f " +
                       (dir / "avahi.conf").string() + " --no-drop-root --no-chroot --no-rlimits"});
  ASSERT_TRUE(avahi.wait_for("Server startup complete")) << avahi.output();

  Side a(ns), b(ns);
  a.start_discovery();
  b.start_discovery();
  auto both = [&] { return a.reached(b.id()) && b.reached(a.id()); };
  // Polls for at most 300 × 100 ms = 30 s and stops as soon as both have connected.
  for (int i = 0; i < 300 && !both(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(a.reached(b.id())) << "A never reached B";
  EXPECT_TRUE(b.reached(a.id())) << "B never reached A";
  // Same machine: each dialled the other (outbound connections above) on loopback at its port.
  EXPECT_EQ(a.dialled(), std::vector<std::string>{fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", b.port, b.id())});
  // Equality with a one-element list also rules out a repeated dial and a side dialling itself.
  EXPECT_EQ(b.dialled(), std::vector<std::string>{fmt::format("/ip4/127.0.0.1/udp/{}/quic-v1/p2p/{}", a.port, a.id())});

  // -r resolves each entry, -t exits after the current list, -p prints one parsable line per
  // entry. It runs while both sides are alive, so their registrations still exist.
  Child browse(ns, {"avahi-browse", "-rtp", "_zolv._udp"});
  browse.wait_for("\n__never__", 15s);  // reads until avahi-browse exits
  for (Side* s : {&a, &b}) {
    const std::string line = fmt::format("{};_zolv._udp;local;", discovery::instance_name_for(s->id()));
    const std::string txt = fmt::format("\"peer_id={}\"", s->id());
    const std::string port = fmt::format("\"port={}\"", s->port);
    bool listed = false;
    std::istringstream lines(browse.output());
    // Lines starting with "=" are resolved entries, unlike "+" for merely found ones. Name, peer
    // id and port must be on the same line, so they can't come from different entries.
    for (std::string l; std::getline(lines, l);)
      listed |= l.starts_with("=") && l.find(line) != std::string::npos && l.find(txt) != std::string::npos &&
                l.find(port) != std::string::npos;
    EXPECT_TRUE(listed) << "no resolved entry for " << line << " in:\n" << browse.output();
  }
}

TEST(DnssdAvahi, WithoutADaemonTheFailuresAreLoggedOnceAndNothingHangs) {
  // A bus address where nothing listens: the client library fails at once (no network involved).
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/zolv-test-bus", 1);
  struct Unset {
    ~Unset() { ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
  } unset;
  auto logger = logging::logger(discovery::kLogTarget);
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100);
  // Added before the task starts, so its first failure is captured; pop_back below relies on this
  // sink still being last.
  logger->sinks().push_back(sink);

  asio::io_context io;
  discovery::Options options;
  // With 50 ms between tries, the 400 ms run leaves room for several failures, which is what makes
  // the count of one below meaningful.
  options.retry = 50ms;
  asio::cancellation_signal stop;
  AsyncField<std::vector<PeerInfo>> known{lock_rank::known_peers, "known_peers"};
  discovery::DialFn dial = [](zolv_p2p::Multiaddr) -> asio::awaitable<void> { co_return; };
  auto done = asio::co_spawn(io,
                             discovery::start_dnssd_discovery("12D3KooWExampleExampleExample", 4242, dial, known,
                                                              AppHandle(io.get_executor(), {}), options),
                             asio::bind_cancellation_slot(stop.slot(), asio::use_future));
  io.run_for(400ms);
  const auto started = std::chrono::steady_clock::now();
  stop.emit(asio::cancellation_type::terminal);
  // This thread is the one running the io context, so blocking on the future would stall the task.
  // It polls instead, in 10 ms slices for up to 5 s.
  while (done.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() - started < 5s)
    io.run_for(10ms);
  EXPECT_EQ(done.wait_for(0s), std::future_status::ready) << "the task did not end when cancelled";
  logger->sinks().pop_back();

  int registration = 0, browse = 0;
  for (const auto& msg : sink->last_raw()) {
    // The payload is not null-terminated, so the view takes its size.
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (msg.level != spdlog::level::err) continue;
    // Each comparison adds 0 or 1, giving the number of matching error messages.
    registration += text.find("[ZOLV] DNS-SD: Registration failed: ") != std::string_view::npos;
    browse += text.find("[ZOLV] DNS-SD: Browse failed: ") != std::string_view::npos;
  }
  EXPECT_EQ(registration, 1);
  EXPECT_EQ(browse, 1);
}

}  // namespace
