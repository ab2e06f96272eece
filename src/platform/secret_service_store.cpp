// The credential store on the freedesktop Secret Service, through libsecret.
#include <libsecret/secret.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/log.h"
#include "platform/credential_store.h"
#include "platform/deadline_call.h"

namespace signalyard::platform {
namespace {

// Built once on first use; C++ makes that initialisation thread-safe, which matters because the
// calls run on workers. The pointer stays valid until the process exits.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "com.norvath.signalyard.Credential";
    // Without the don't-match-name flag, libsecret also matches on the schema's name, so changing
    // that name would hide entries already stored.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // A null name ends the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

struct GHashTableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, GHashTableDeleter>;

// The attribute table owns copies of the texts, so it outlives the caller's entry.
Attributes make_attributes(const CredentialEntry& entry) {
  // The table frees keys and values with g_free, so even the literal keys have to be g_strdup
  // copies.
  Attributes attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(entry.service.c_str()));
  g_hash_table_insert(attrs.get(), g_strdup("account"), g_strdup(entry.account.c_str()));
  return attrs;
}

// Failures of the service itself are kFailed; everything that means "could not talk to it"
// (no bus, no daemon, a locked collection, cancellation after the time-out) is kUnavailable.
CredentialStoreError classify(const GError* error) {
  // Examples: a SECRET_ERROR_PROTOCOL error gives kFailed, SECRET_ERROR_IS_LOCKED gives
  // kUnavailable, and G_IO_ERROR_CANCELLED gives kUnavailable because its domain is not
  // SECRET_ERROR. A null error is also kUnavailable, with the text "unknown error".
  CredentialStoreError out;
  out.message = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  const bool service_error =
      error != nullptr && error->domain == SECRET_ERROR && error->code != SECRET_ERROR_IS_LOCKED;
  out.kind = service_error ? CredentialStoreFailure::kFailed : CredentialStoreFailure::kUnavailable;
  return out;
}

// Whether the collection new entries go to exists and is locked. Errors count as "not locked":
// the lookup that preceded this check has already reached the service.
bool default_collection_locked(GCancellable* cancellable) {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, cancellable, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    return false;
  }
  // Null without an error means that no collection has the default alias; null with an error means
  // the lookup failed. Both end as "not locked".
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error);
  g_clear_error(&error);
  const bool locked = collection != nullptr && secret_collection_get_locked(collection);
  if (collection != nullptr) g_object_unref(collection);
  g_object_unref(service);
  return locked;
}

struct CancellableDeleter {
  void operator()(GCancellable* c) const { g_object_unref(c); }
};
using SharedCancellable = std::shared_ptr<GCancellable>;

// Each operation validates the entry, packs its data into a callable and passes that to run(). The
// callables own what they use and capture neither the store nor the caller's arguments, so running
// on another thread does not tie them to either lifetime.
class SecretServiceStore final : public CredentialStore {
 public:
  SecretServiceStore(std::chrono::milliseconds timeout,
                     std::optional<std::chrono::steady_clock::time_point> deadline)
      : timeout_(timeout), deadline_(deadline) {}

  CredentialResult<void> write(const CredentialEntry& entry, std::string_view secret) override {
    if (auto ok = validate_credential_entry(entry); !ok) return ok;
    // With an explicit length this also rejects embedded NUL bytes. That matters below, where the
    // secret is passed as a C string and would be cut at the first NUL.
    if (!g_utf8_validate(secret.data(), static_cast<gssize>(secret.size()), nullptr)) {
      return tl::unexpected(
          CredentialStoreError{CredentialStoreFailure::kFailed, "the secret is not UTF-8 text"});
    }
    auto attrs = make_attributes(entry);
    std::string label = entry.service + " (" + entry.account + ")";
    std::string text(secret);
    return run<CredentialResult<void>>(
        [attrs = std::shared_ptr<GHashTable>(attrs.release(), GHashTableDeleter{}),
         label = std::move(label),
         text = std::move(text)](GCancellable* c) -> CredentialResult<void> {
          GError* error = nullptr;
          // An item in the collection with the same attributes is updated, so writing one service
          // and account twice leaves the later secret.
          const gboolean ok = secret_password_storev_sync(credential_schema(), attrs.get(),
                                                          SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                          text.c_str(), c, &error);
          if (!ok) {
            auto e = classify(error);
            g_clear_error(&error);
            return tl::unexpected(e);
          }
          return {};
        });
  }

  CredentialResult<std::optional<std::string>> read(const CredentialEntry& entry) override {
    if (auto ok = validate_credential_entry(entry); !ok) return tl::unexpected(ok.error());
    auto attrs = std::shared_ptr<GHashTable>(make_attributes(entry).release(), GHashTableDeleter{});
    return run<CredentialResult<std::optional<std::string>>>(
        [attrs](GCancellable* c) -> CredentialResult<std::optional<std::string>> {
          GError* error = nullptr;
          gchar* secret = secret_password_lookupv_sync(credential_schema(), attrs.get(), c, &error);
          // Checked before the null test, because a null secret stands for both a failure and no
          // match.
          if (error != nullptr) {
            auto e = classify(error);
            g_clear_error(&error);
            if (secret != nullptr) secret_password_free(secret);
            return tl::unexpected(e);
          }
          if (secret == nullptr) {
            // A locked keyring hides its items: "nothing found" there is not "no entry".
            if (default_collection_locked(c)) {
              return tl::unexpected(CredentialStoreError{CredentialStoreFailure::kUnavailable,
                                                         "the default keyring is locked"});
            }
            // A success holding nothing: callers can tell a missing entry from a store they could
            // not reach.
            return std::optional<std::string>{};
          }
          // Copied first, since the libsecret buffer is gone after the free. It needs
          // secret_password_free, not g_free, because it may lie in non-pageable memory.
          std::optional<std::string> out{std::string(secret)};
          secret_password_free(secret);
          return out;
        });
  }

  CredentialResult<bool> remove(const CredentialEntry& entry) override {
    if (auto ok = validate_credential_entry(entry); !ok) return tl::unexpected(ok.error());
    auto attrs = std::shared_ptr<GHashTable>(make_attributes(entry).release(), GHashTableDeleter{});
    return run<CredentialResult<bool>>([attrs](GCancellable* c) -> CredentialResult<bool> {
      GError* error = nullptr;
      const gboolean removed =
          secret_password_clearv_sync(credential_schema(), attrs.get(), c, &error);
      // The error decides, not the returned boolean: FALSE without an error just means nothing was
      // removed, and is reported as a successful `false`.
      if (error != nullptr) {
        auto e = classify(error);
        g_clear_error(&error);
        return tl::unexpected(e);
      }
      return removed != FALSE;
    });
  }

 private:
  // Runs one libsecret call on a worker with the store's time-out, cut short by the shared
  // deadline; on time-out the call is cancelled and reported as kUnavailable. Once the
  // deadline has passed no call is started at all.
  template <class R, class F>
  R run(F call) {
    static const auto log = common::logger(common::log_targets::kCredentialStore);
    auto wait = timeout_;
    if (deadline_) {
      // Rounding up keeps a last fraction usable: 0.4 ms left becomes 1 ms and the call still
      // starts, while exactly 0 or a passed deadline is refused. With a time-out of 5000 ms and
      // 1200.3 ms left, the wait is 1201 ms.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline_ - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero()) {
        return tl::unexpected(CredentialStoreError{
            CredentialStoreFailure::kUnavailable,
            "the secret service did not answer within the time allowed for it"});
      }
      wait = std::min(wait, left);
    }
    // The worker's callable and the cancel callback each hold a reference, so the object lives
    // until the last of them is gone, whichever finishes first.
    SharedCancellable cancellable(g_cancellable_new(), CancellableDeleter{});
    auto result = call_with_deadline<R>(
        [cancellable, call = std::move(call)]() { return call(cancellable.get()); }, wait,
        [cancellable] { g_cancellable_cancel(cancellable.get()); });
    // Two layers of result: this outer one fails when the call was abandoned, while an error
    // libsecret reported sits inside `*result` and is returned unchanged below.
    if (!result) {
      log->warn("secret service call abandoned: {}", result.error());
      return tl::unexpected(
          CredentialStoreError{CredentialStoreFailure::kUnavailable,
                               "the secret service did not answer: " + result.error()});
    }
    return std::move(*result);
  }

  // Applies to each call afresh, unlike `deadline_`, which is one point in time for all calls of
  // this store.
  std::chrono::milliseconds timeout_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace

// No shared deadline: several calls in a row may together take several times `timeout`.
std::shared_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_shared<SecretServiceStore>(timeout, std::nullopt);
}

// All calls draw on one budget: with a deadline 3 s away, a first call that takes 2 s leaves 1 s
// for the next.
std::shared_ptr<CredentialStore> make_secret_service_store_until(
    std::chrono::steady_clock::time_point deadline) {
  // The maximum never becomes the actual wait, because run() takes the smaller of it and the time
  // left, and the deadline is set here.
  return std::make_shared<SecretServiceStore>(std::chrono::milliseconds::max(), deadline);
}

}  // namespace signalyard::platform
