// DNS-SD on Avahi's dns_sd compatibility library. Each operation owns one DNSServiceRef whose
// socket is polled together with an eventfd, so waits end on a reply, a time-out or interrupt().
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>

#include <dns_sd.h>

#include "zolv_platform/dnssd.hpp"

namespace zolv_platform::dnssd {
namespace {

using Clock = std::chrono::steady_clock;

// Browse events not yet handed out; a LAN full of announcements cannot grow it further.
constexpr std::size_t kMaxPendingBrowseEvents = 256;

// Codes without a text of their own are shown by number, so the message still tells them apart.
std::string error_text(DNSServiceErrorType e) {
  switch (e) {
    case kDNSServiceErr_Unknown:
      return "unknown error (is avahi-daemon running?)";
    case kDNSServiceErr_NoSuchName:
      return "no such name";
    case kDNSServiceErr_NoMemory:
      return "out of memory";
    case kDNSServiceErr_BadParam:
      return "bad parameter";
    case kDNSServiceErr_NameConflict:
      return "name conflict";
    case kDNSServiceErr_Unsupported:
      return "unsupported";
    default:
      return "DNS-SD error " + std::to_string(e);
  }
}

enum class Wait { Ready, Timeout, Interrupted, Failed };

// Waits for the daemon's socket or the interrupt descriptor, whichever is ready first. The time
// left is worked out anew on each pass, so a signal (EINTR) does not lengthen the wait. Once the
// deadline has passed, poll gets 0 and still reports what is ready at that moment, so a reply
// already there is not lost to a time-out.
Wait wait_readable(int fd, int interrupt_fd, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    // Looked at before the socket, so an interrupt wins when both are ready.
    if (fds[1].revents != 0) return Wait::Interrupted;
    // A hang-up counts as failure even if POLLIN is set along with it.
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Wait::Failed;
    if (fds[0].revents & POLLIN) return Wait::Ready;
    if (n == 0) return Wait::Timeout;
  }
}

// Owns one DNS-SD operation: freeing the ref also ends the operation. A null ref means nothing was
// started and is left alone.
struct Ref {
  DNSServiceRef ref = nullptr;
  ~Ref() {
    if (ref != nullptr) DNSServiceRefDeallocate(ref);
  }
};

// Feeds replies of `ref` to its callback until `done` says so, the deadline passes or the wait
// is interrupted.
template <typename Done>
std::expected<void, std::string> run_until(DNSServiceRef ref, int interrupt_fd, Clock::time_point deadline,
                                           Done done) {
  // One processed result need not bring the awaited reply, hence the loop. The deadline covers the
  // whole loop, so unrelated results cannot extend it.
  while (!done()) {
    switch (wait_readable(DNSServiceRefSockFD(ref), interrupt_fd, deadline)) {
      case Wait::Ready:
        if (auto e = DNSServiceProcessResult(ref); e != kDNSServiceErr_NoError) return std::unexpected(error_text(e));
        break;
      case Wait::Timeout:
        return std::unexpected(std::string("no reply from the DNS-SD daemon in time"));
      case Wait::Interrupted:
        return std::unexpected(std::string("interrupted"));
      case Wait::Failed:
        return std::unexpected(std::string("lost the connection to the DNS-SD daemon"));
    }
  }
  return {};
}

// Turns the raw TXT record into key and value pairs, in record order. A key without a value and a
// key with an empty one both come out with an empty string. Entries the library cannot read are
// skipped.
TxtEntries read_txt(uint16_t len, const unsigned char* rec) {
  TxtEntries out;
  const uint16_t count = TXTRecordGetCount(len, rec);
  for (uint16_t i = 0; i < count; ++i) {
    // A TXT string has at most 255 bytes, so the longest key and its closing NUL fit.
    char key[256];
    uint8_t value_len = 0;
    const void* value = nullptr;
    if (TXTRecordGetItemAtIndex(len, rec, i, sizeof key, key, &value_len, &value) != kDNSServiceErr_NoError) continue;
    out.emplace_back(key, value ? std::string(static_cast<const char*>(value), value_len) : std::string());
  }
  return out;
}

// Keeps the ref together with the fields its callback writes. The service stays announced while
// this object lives, and destroying it withdraws the service.
class AvahiRegistration final : public Registration {
 public:
  Ref ref;
  bool done = false;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
};

// Runs inside DNSServiceProcessResult; setting done ends the wait in register_service, which then
// looks at the error.
void DNSSD_API on_registered(DNSServiceRef, DNSServiceFlags, DNSServiceErrorType error, const char*, const char*,
                             const char*, void* context) {
  auto* r = static_cast<AvahiRegistration*>(context);
  r->done = true;
  r->error = error;
}

struct ResolveResult {
  bool done = false;
  DNSServiceErrorType error = kDNSServiceErr_NoError;
  Instance instance;
};

// Only the first reply counts, since one round of processing may deliver several. An error also
// sets done, so resolve() stops waiting and reports it. The port arrives in network byte order.
void DNSSD_API on_resolved(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
                           const char* host, uint16_t port, uint16_t txt_len, const unsigned char* txt,
                           void* context) {
  auto* r = static_cast<ResolveResult*>(context);
  if (r->done) return;
  r->done = true;
  r->error = error;
  if (error != kDNSServiceErr_NoError) return;
  r->instance.host = host ? host : "";
  r->instance.port = ntohs(port);
  r->instance.txt = read_txt(txt_len, txt);
}

struct AddressResult {
  bool done = false;
  std::optional<std::string> address;
};

// The first reply ends the query whatever it holds. An error, another record type or a length
// other than the 4 bytes of an IPv4 address leaves the address empty, which query_a_record passes
// on as "not found".
void DNSSD_API on_record(DNSServiceRef, DNSServiceFlags, uint32_t, DNSServiceErrorType error, const char*,
                         uint16_t type, uint16_t, uint16_t rdlen, const void* rdata, uint32_t, void* context) {
  auto* r = static_cast<AddressResult*>(context);
  if (r->done) return;
  r->done = true;
  if (error != kDNSServiceErr_NoError || type != kDNSServiceType_A || rdlen != 4) return;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, rdata, text, sizeof text) != nullptr) r->address = text;
}

// Collects browse replies and hands them out one at a time. on_browse only queues what the daemon
// reports; next() drives the socket, takes events off the queue and resolves added services to
// host, port and TXT entries.
class AvahiBrowser final : public Browser {
 public:
  struct Found {
    bool added;
    uint32_t interface;
    std::string name, type, domain;
  };

  AvahiBrowser(int interrupt_fd) : interrupt_fd_(interrupt_fd) {}

  // Returns one event, an empty optional when the time runs out with nothing found, or an error.
  // Queued events are served before the socket is polled again, because one processed result can
  // queue several.
  std::expected<std::optional<BrowseEvent>, std::string> next(std::chrono::milliseconds timeout) override {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      // An error is handed out once and then cleared, so the next call carries on with the events
      // still queued.
      if (error_ != kDNSServiceErr_NoError) {
        const auto e = error_;
        error_ = kDNSServiceErr_NoError;
        return std::unexpected(error_text(e));
      }
      if (!found_.empty()) {
        // Taken off the queue before resolving: if that fails, the error is returned once and the
        // next call goes on to the following event.
        Found f = std::move(found_.front());
        found_.pop_front();
        // A service that has gone can no longer be resolved, so a removal carries the name alone.
        if (!f.added) return BrowseEvent{false, Instance{f.name, {}, 0, {}}};
        // Resolving shares the caller's time: with a timeout of 500 ms and an event after 400 ms,
        // at most 100 ms remain. Running out here is an error, not the empty result.
        auto resolved = resolve(f, std::min(deadline, Clock::now() + kResolveTimeout));
        if (!resolved) return std::unexpected(resolved.error());
        return BrowseEvent{true, std::move(*resolved)};
      }
      switch (wait_readable(DNSServiceRefSockFD(ref.ref), interrupt_fd_, deadline)) {
        case Wait::Ready:
          if (auto e = DNSServiceProcessResult(ref.ref); e != kDNSServiceErr_NoError)
            return std::unexpected(error_text(e));
          break;
        case Wait::Timeout:
          return std::optional<BrowseEvent>();
        case Wait::Interrupted:
          return std::unexpected(std::string("interrupted"));
        case Wait::Failed:
          return std::unexpected(std::string("lost the connection to the DNS-SD daemon"));
      }
    }
  }

  // The context is the browser itself, so its address must not change while the ref is alive;
  // browse() therefore creates it on the heap before starting.
  static void DNSSD_API on_browse(DNSServiceRef, DNSServiceFlags flags, uint32_t interface, DNSServiceErrorType error,
                                  const char* name, const char* type, const char* domain, void* context) {
    auto* self = static_cast<AvahiBrowser*>(context);
    if (error != kDNSServiceErr_NoError) {
      self->error_ = error;
      return;
    }
    // When the queue is full the oldest event is dropped, so the newest state of the network is
    // kept.
    if (self->found_.size() >= kMaxPendingBrowseEvents) self->found_.pop_front();
    // Interface, type and domain are kept because resolve() has to ask for exactly the instance
    // that was announced.
    self->found_.push_back(Found{(flags & kDNSServiceFlagsAdd) != 0, interface, name ? name : "", type ? type : "",
                                 domain ? domain : ""});
  }

  Ref ref;

 private:
  std::expected<Instance, std::string> resolve(const Found& f, Clock::time_point deadline) {
    // Declared before the ref, so it is destroyed after it: the callback's target outlives the
    // operation that writes to it.
    ResolveResult result;
    result.instance.name = f.name;
    Ref r;
    if (auto e = DNSServiceResolve(&r.ref, 0, f.interface, f.name.c_str(), f.type.c_str(), f.domain.c_str(),
                                   on_resolved, &result);
        e != kDNSServiceErr_NoError)
      return std::unexpected(error_text(e));
    if (auto ok = run_until(r.ref, interrupt_fd_, deadline, [&] { return result.done; }); !ok)
      return std::unexpected(ok.error());
    if (result.error != kDNSServiceErr_NoError) return std::unexpected(error_text(result.error));
    return std::move(result.instance);
  }

  int interrupt_fd_;
  std::deque<Found> found_;
  DNSServiceErrorType error_ = kDNSServiceErr_NoError;
};

// Starts the operations and owns the eventfd they all wait on. Browsers keep a plain copy of the
// descriptor, so the client must outlive them. If the eventfd could not be created, each operation
// refuses to start, since its waits could not be interrupted.
class AvahiClient final : public Client {
 public:
  AvahiClient() : interrupt_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~AvahiClient() override {
    if (interrupt_fd_ >= 0) ::close(interrupt_fd_);
  }

  // Blocks until the daemon answers, the time runs out or interrupt() is called. On every failure
  // after the start, dropping reg also ends the registration.
  std::expected<std::unique_ptr<Registration>, std::string> register_service(const std::string& type,
                                                                            const std::string& name, uint16_t port,
                                                                            const TxtEntries& txt) override {
    if (interrupt_fd_ < 0) return std::unexpected(std::string("no event descriptor"));
    TXTRecordRef record;
    // With no buffer given, the library allocates the record's memory, so each way out from here
    // on has to deallocate it.
    TXTRecordCreate(&record, 0, nullptr);
    for (const auto& [key, value] : txt) {
      // The length goes into a single byte: a value of 256 bytes would be cast to 0 and stored as
      // empty, so larger values are refused first.
      if (value.size() > 255 ||
          TXTRecordSetValue(&record, key.c_str(), static_cast<uint8_t>(value.size()), value.data()) !=
              kDNSServiceErr_NoError) {
        TXTRecordDeallocate(&record);
        return std::unexpected("TXT entry " + key + " does not fit");
      }
    }
    auto reg = std::make_unique<AvahiRegistration>();
    const auto e = DNSServiceRegister(&reg->ref.ref, 0, kDNSServiceInterfaceIndexAny, name.c_str(), type.c_str(),
                                      nullptr, nullptr, htons(port), TXTRecordGetLength(&record),
                                      TXTRecordGetBytesPtr(&record), on_registered, reg.get());
    TXTRecordDeallocate(&record);
    if (e != kDNSServiceErr_NoError) {
      // No operation was started, so the destructor must find null here and free nothing.
      reg->ref.ref = nullptr;
      return std::unexpected(error_text(e));
    }
    if (auto ok = run_until(reg->ref.ref, interrupt_fd_, Clock::now() + kRegisterTimeout, [&] { return reg->done; });
        !ok)
      return std::unexpected(ok.error());
    if (reg->error != kDNSServiceErr_NoError) return std::unexpected(error_text(reg->error));
    return std::unique_ptr<Registration>(std::move(reg));
  }

  // Returns as soon as browsing has started; results are only read when next() is called.
  std::expected<std::unique_ptr<Browser>, std::string> browse(const std::string& type) override {
    if (interrupt_fd_ < 0) return std::unexpected(std::string("no event descriptor"));
    auto b = std::make_unique<AvahiBrowser>(interrupt_fd_);
    if (auto e = DNSServiceBrowse(&b->ref.ref, 0, kDNSServiceInterfaceIndexAny, type.c_str(), nullptr,
                                  &AvahiBrowser::on_browse, b.get());
        e != kDNSServiceErr_NoError) {
      b->ref.ref = nullptr;
      return std::unexpected(error_text(e));
    }
    return std::unique_ptr<Browser>(std::move(b));
  }

  // Errors, time-outs and interrupts all give an empty result here, so the caller cannot tell them
  // from a host without an address.
  std::optional<std::string> query_a_record(const std::string& host, std::chrono::milliseconds timeout) override {
    if (interrupt_fd_ < 0) return std::nullopt;
    AddressResult result;
    Ref r;
    if (DNSServiceQueryRecord(&r.ref, 0, kDNSServiceInterfaceIndexAny, host.c_str(), kDNSServiceType_A,
                              kDNSServiceClass_IN, on_record, &result) != kDNSServiceErr_NoError) {
      r.ref = nullptr;
      return std::nullopt;
    }
    if (!run_until(r.ref, interrupt_fd_, Clock::now() + timeout, [&] { return result.done; })) return std::nullopt;
    return result.address;
  }

  // Ends waits in progress and later ones too: nothing reads the counter back, so the descriptor
  // stays readable for the life of the client.
  void interrupt() override {
    if (interrupt_fd_ < 0) return;
    const uint64_t one = 1;
    // The result can be ignored: the descriptor is non-blocking, and a write fails on a full
    // counter only when it is readable already.
    [[maybe_unused]] auto n = ::write(interrupt_fd_, &one, sizeof one);
  }

 private:
  int interrupt_fd_;
};

}  // namespace

std::unique_ptr<Client> make_avahi_client() {
  // The compatibility library otherwise prints a warning to standard error on first use.
  ::setenv("AVAHI_COMPAT_NOWARN", "1", 1);
  return std::make_unique<AvahiClient>();
}

}  // namespace zolv_platform::dnssd
