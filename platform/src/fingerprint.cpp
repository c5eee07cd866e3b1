#include "zolv_platform/fingerprint.hpp"

#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace zolv_platform::fingerprint {
namespace {

constexpr const char* kService = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerInterface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceInterface = "net.reactivated.Fprint.Device";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

// A failed call: its D-Bus error name (empty when the failure is not the peer's) and its text.
struct BusError {
  std::string name;
  std::string message;
};

BusError take_error(GError* e) {
  BusError out;
  if (gchar* remote = g_dbus_error_get_remote_error(e); remote != nullptr) {
    out.name = remote;
    g_free(remote);
  }
  g_dbus_error_strip_remote_error(e);
  out.message = e->message != nullptr ? e->message : "unknown error";
  g_error_free(e);
  return out;
}

bool means_not_available(const std::string& name) {
  return name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name == "net.reactivated.Fprint.Error.NoSuchDevice" || name == "net.reactivated.Fprint.Error.NoEnrolledPrints";
}

Failure failure_of(const BusError& e) {
  return {means_not_available(e.name) ? Failure::Kind::NotAvailable : Failure::Kind::CallFailed, e.message};
}

// This call's own main context, the thread default while it lives: the connection's "closed"
// signal and the subscribed signals are dispatched here, only while this thread iterates it.
class CallContext {
 public:
  CallContext() : ctx_(g_main_context_new()) { g_main_context_push_thread_default(ctx_); }
  ~CallContext() {
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  GMainContext* get() const { return ctx_; }

 private:
  GMainContext* ctx_;
};

// A private connection: the shared system-bus singleton would end the process when the bus goes.
std::expected<ConnectionPtr, BusError> connect_system_bus() {
  GError* err = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &err);
  if (address == nullptr) return std::unexpected(take_error(err));
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(address);
  if (c == nullptr) return std::unexpected(take_error(err));
  return ConnectionPtr(c);
}

// `params` is consumed when floating.
std::expected<VariantPtr, BusError> call(GDBusConnection* c, const std::string& destination, const std::string& path,
                                         const char* interface, const char* method, GVariant* params,
                                         const char* reply_type) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, destination.c_str(), path.c_str(), interface, method, params,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &err);
  if (reply == nullptr) return std::unexpected(take_error(err));
  return VariantPtr(reply);
}

struct Device {
  std::string owner;  // the service's unique name: every later call and signal is tied to it
  std::string path;
};

std::expected<Device, Failure> find_device(GDBusConnection* c) {
  // Asked by the well-known name first, so a service started on demand is started.
  auto path = call(c, kService, kManagerPath, kManagerInterface, "GetDefaultDevice", nullptr, "(o)");
  if (!path) return std::unexpected(failure_of(path.error()));
  const gchar* device_path = nullptr;
  g_variant_get(path->get(), "(&o)", &device_path);
  auto owner = call(c, kBusName, kBusPath, kBusName, "GetNameOwner", g_variant_new("(s)", kService), "(s)");
  if (!owner) return std::unexpected(failure_of(owner.error()));
  const gchar* unique = nullptr;
  g_variant_get(owner->get(), "(&s)", &unique);
  Device d{unique, device_path};

  // "" names the calling user.
  auto fingers = call(c, d.owner, d.path, kDeviceInterface, "ListEnrolledFingers", g_variant_new("(s)", ""), "(as)");
  if (!fingers) return std::unexpected(failure_of(fingers.error()));
  VariantPtr list(g_variant_get_child_value(fingers->get(), 0));
  if (g_variant_n_children(list.get()) == 0) return std::unexpected(Failure{Failure::Kind::NotAvailable, "no finger"});
  return d;
}

// What the wait learns; owned by the subscriptions (freed by their destroy notifications), so a
// late dispatch never touches a finished call.
struct Wait {
  std::string owner;
  std::string path;
  bool finished = false;
  std::optional<std::string> result;   // the final VerifyStatus
  std::optional<std::string> failure;  // bus or service gone
};

void on_verify_status(GDBusConnection*, const gchar* sender, const gchar* path, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto* w = static_cast<std::shared_ptr<Wait>*>(data)->get();
  if (w->finished || sender == nullptr || w->owner != sender || w->path != path) return;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sb)"))) return;
  const gchar* result = nullptr;
  gboolean done = FALSE;
  g_variant_get(params, "(&sb)", &result, &done);
  if (!done) return;  // retry prompts and the like
  w->result = result;
  w->finished = true;
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
  auto* w = static_cast<std::shared_ptr<Wait>*>(data)->get();
  if (w->finished || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (w->owner != old_owner) return;
  w->failure = "the fingerprint service left the bus";
  w->finished = true;
}

void on_closed(GDBusConnection*, gboolean, GError* error, gpointer data) {
  auto* w = static_cast<std::shared_ptr<Wait>*>(data)->get();
  if (w->finished) return;
  w->failure = error != nullptr && error->message != nullptr ? error->message : "the bus connection was closed";
  w->finished = true;
}

void free_wait(gpointer data) { delete static_cast<std::shared_ptr<Wait>*>(data); }

}  // namespace

bool available() {
  CallContext context;
  auto conn = connect_system_bus();
  if (!conn) return false;
  return find_device(conn->get()).has_value();
}

std::expected<bool, Failure> authenticate() {
  CallContext context;
  auto conn = connect_system_bus();
  if (!conn) return std::unexpected(Failure{Failure::Kind::CallFailed, conn.error().message});
  GDBusConnection* c = conn->get();
  auto device = find_device(c);
  if (!device) return std::unexpected(device.error());

  auto wait = std::make_shared<Wait>();
  wait->owner = device->owner;
  wait->path = device->path;
  // Subscribed before VerifyStart, with the owner's unique name and the device's path: a status
  // sent by any other client, or for another device, never reaches the wait.
  const guint status_sub = g_dbus_connection_signal_subscribe(
      c, device->owner.c_str(), kDeviceInterface, "VerifyStatus", device->path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_verify_status, new std::shared_ptr<Wait>(wait), free_wait);
  const guint owner_sub = g_dbus_connection_signal_subscribe(
      c, kBusName, kBusName, "NameOwnerChanged", kBusPath, kService, G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed,
      new std::shared_ptr<Wait>(wait), free_wait);
  auto* closed_data = new std::shared_ptr<Wait>(wait);
  const gulong closed_handler = g_signal_connect_data(c, "closed", G_CALLBACK(on_closed), closed_data,
                                                      [](gpointer d, GClosure*) { free_wait(d); }, GConnectFlags(0));

  std::expected<bool, Failure> outcome = std::unexpected(Failure{Failure::Kind::CallFailed, ""});
  auto claimed = call(c, device->owner, device->path, kDeviceInterface, "Claim", g_variant_new("(s)", ""), nullptr);
  if (!claimed) {
    outcome = std::unexpected(Failure{Failure::Kind::CallFailed, claimed.error().message});
  } else {
    auto started =
        call(c, device->owner, device->path, kDeviceInterface, "VerifyStart", g_variant_new("(s)", "any"), nullptr);
    if (!started) {
      outcome = std::unexpected(Failure{Failure::Kind::CallFailed, started.error().message});
    } else {
      while (!wait->finished) g_main_context_iteration(context.get(), TRUE);
      if (wait->failure) {
        outcome = std::unexpected(Failure{Failure::Kind::CallFailed, *wait->failure});
      } else if (*wait->result == "verify-match") {
        outcome = true;
      } else if (*wait->result == "verify-no-match") {
        outcome = false;
      } else {
        outcome = std::unexpected(Failure{Failure::Kind::Unexpected, *wait->result});
      }
    }
    // The device is always left stopped and released, whatever the outcome.
    (void)call(c, device->owner, device->path, kDeviceInterface, "VerifyStop", nullptr, nullptr);
    (void)call(c, device->owner, device->path, kDeviceInterface, "Release", nullptr, nullptr);
  }

  g_signal_handler_disconnect(c, closed_handler);
  g_dbus_connection_signal_unsubscribe(c, status_sub);
  g_dbus_connection_signal_unsubscribe(c, owner_sub);
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  // Let the context run what is still queued for it (the subscriptions' destroy notifications).
  while (g_main_context_iteration(context.get(), FALSE)) {
  }
  return outcome;
}

}  // namespace zolv_platform::fingerprint
