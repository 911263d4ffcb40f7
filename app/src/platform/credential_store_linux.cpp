// The credential store on the Secret Service (libsecret): one item per
// (service, user), both kept as the item's attributes, in the default
// collection. The failure texts are the store's own (callers word the
// operator's sentence); none of them carries the stored secret.
//
// The keyring may hold a call on a prompt (to unlock its default collection,
// or to make one) that nobody answers, on a display nobody sees. So each
// call runs libsecret's asynchronous form on a main context of its own, as
// libsecret's blocking calls do, but only until its bound: then it is
// cancelled (which dismisses the prompt) and answered as not answered, so
// the operator can try again.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

namespace ledora::platform {

namespace {

const char* const kNoAnswer = "The Secret Service did not answer in time (a prompt may be waiting for an answer).";

const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "com.ledora.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &schema;
}

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

// Where an asynchronous call leaves its result. A call given up on may
// still end later; it then frees this itself.
struct Outcome {
    GAsyncResult* result = nullptr;
    bool abandoned = false;
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    if (outcome->abandoned) {
        delete outcome;
        return;
    }
    outcome->result = G_ASYNC_RESULT(g_object_ref(result));
}

gboolean on_deadline(gpointer data) {
    *static_cast<bool*>(data) = true;
    return G_SOURCE_REMOVE;
}

// The asynchronous calls of one store operation, each run on this
// operation's own main context until it ends or the operation's deadline
// passes.
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::milliseconds wait)
        : deadline_(std::chrono::steady_clock::now() + wait),
          context_(g_main_context_new()),
          cancellable_(g_cancellable_new()) {
        g_main_context_push_thread_default(context_);
    }
    ~BoundedCalls() {
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
        g_object_unref(cancellable_);
    }
    BoundedCalls(const BoundedCalls&) = delete;
    BoundedCalls& operator=(const BoundedCalls&) = delete;

    // Starts the call with (cancellable, callback, data) and answers its
    // result (the caller unrefs it), or null once the deadline has passed.
    template <class Start>
    GAsyncResult* run(Start start) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return nullptr;
        auto* outcome = new Outcome;
        start(cancellable_, &on_finished, outcome);
        bool late = false;
        GSource* timer = g_timeout_source_new(static_cast<guint>(left.count()));
        g_source_set_callback(timer, &on_deadline, &late, nullptr);
        g_source_attach(timer, context_);
        while (!outcome->result && !late) g_main_context_iteration(context_, TRUE);
        g_source_destroy(timer);
        g_source_unref(timer);
        if (GAsyncResult* result = outcome->result) {
            delete outcome;
            return result;
        }
        // Cancelled, the call ends on its own; whatever of it is ready now
        // still runs here, and the rest is left to free itself.
        g_cancellable_cancel(cancellable_);
        while (!outcome->result && g_main_context_iteration(context_, FALSE)) {
        }
        if (outcome->result) {
            g_object_unref(outcome->result);
            delete outcome;
        } else {
            outcome->abandoned = true;
        }
        return nullptr;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
    GMainContext* context_;
    GCancellable* cancellable_;
};

class SecretServiceStore final : public CredentialStore {
public:
    explicit SecretServiceStore(std::chrono::milliseconds wait) : wait_(wait) {}

    // The entry lives in the default collection: the store is open once
    // that collection is there and unlocked, either of which may take a
    // prompt.
    Status open(const std::string&, const std::string&) override {
        BoundedCalls calls(wait_);
        GError* error = nullptr;
        GAsyncResult* done = calls.run([](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_get(SECRET_SERVICE_OPEN_SESSION, c, cb, d);
        });
        if (!done) return fail(kNoAnswer);
        SecretService* service = secret_service_get_finish(done, &error);
        g_object_unref(done);
        if (!service)
            return fail("No Secret Service is reachable on the session bus (" + take_error(error, "no answer") + ").");
        Status ready = default_collection(calls, service);
        g_object_unref(service);
        return ready;
    }

    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        BoundedCalls calls(wait_);
        GError* error = nullptr;
        GAsyncResult* done = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_lookup(credential_schema(), c, cb, d, "service", service.c_str(), "user", user.c_str(),
                                   nullptr);
        });
        if (!done) return fail(kNoAnswer);
        // The item as stored, by its length: a NUL in it is not its end.
        SecretValue* secret = secret_password_lookup_binary_finish(done, &error);
        g_object_unref(done);
        if (error) {
            if (secret) secret_value_unref(secret);
            return fail("The Secret Service could not be read (" + take_error(error, "no answer") + ").");
        }
        if (!secret) return std::optional<std::string>();
        gsize size = 0;
        const gchar* data = secret_value_get(secret, &size);
        std::string text(data ? data : "", data ? size : 0);
        secret_value_unref(secret);
        return std::optional<std::string>(std::move(text));
    }

    Status write(const std::string& service, const std::string& user, const std::string& secret) override {
        BoundedCalls calls(wait_);
        GError* error = nullptr;
        std::string label = service + " (" + user + ")";
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GAsyncResult* done = calls.run([&](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_password_store_binary(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, c, cb,
                                         d, "service", service.c_str(), "user", user.c_str(), nullptr);
        });
        secret_value_unref(value);
        if (!done) return fail(kNoAnswer);
        gboolean ok = secret_password_store_finish(done, &error);
        g_object_unref(done);
        if (!ok || error)
            return fail("The Secret Service refused the item (" + take_error(error, "no reason given") + ").");
        return {};
    }

private:
    static Status default_collection(BoundedCalls& calls, SecretService* service) {
        GError* error = nullptr;
        GAsyncResult* done = calls.run([service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, c, cb, d);
        });
        if (!done) return fail(kNoAnswer);
        SecretCollection* collection = secret_collection_for_alias_finish(done, &error);
        g_object_unref(done);
        if (error) return fail("The Secret Service's default collection is unknown (" + take_error(error, "") + ").");
        if (!collection) {
            // The name libsecret gives the collection it makes when it stores into none.
            done = calls.run([service](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
                secret_collection_create(service, "Default keyring", SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_CREATE_NONE, c, cb, d);
            });
            if (!done) return fail(kNoAnswer);
            collection = secret_collection_create_finish(done, &error);
            g_object_unref(done);
            if (!collection)
                return fail("The Secret Service made no default collection (" + take_error(error, "dismissed") + ").");
        }
        const bool locked = secret_collection_get_locked(collection);
        if (!locked) {
            g_object_unref(collection);
            return {};
        }
        GList objects = {collection, nullptr, nullptr};
        done = calls.run([service, &objects](GCancellable* c, GAsyncReadyCallback cb, gpointer d) {
            secret_service_unlock(service, &objects, c, cb, d);
        });
        g_object_unref(collection);
        if (!done) return fail(kNoAnswer);
        gint unlocked = secret_service_unlock_finish(service, done, nullptr, &error);
        g_object_unref(done);
        if (unlocked < 1) return fail("The Secret Service's default collection stays locked (" +
                                      take_error(error, "dismissed") + ").");
        return {};
    }

    std::chrono::milliseconds wait_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds wait) {
    return std::make_unique<SecretServiceStore>(wait);
}

CredentialStore& system_credential_store() {
    static SecretServiceStore store(kCredentialStoreWait);
    return store;
}

}  // namespace ledora::platform
