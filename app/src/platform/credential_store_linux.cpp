// The credential store on the Secret Service (libsecret): one item per
// (service, user), both kept as the item's attributes, in the default
// collection. The failure texts are the store's own (callers word the
// operator's sentence); none of them carries the stored secret.
//
// The keyring may hold a call on a prompt (to unlock its default collection,
// or to make one) that nobody answers, on a display nobody sees. So each
// call runs libsecret's asynchronous form, waited for only until its bound:
// then it is cancelled (which dismisses the prompt) and answered as not
// answered, so the operator can try again. A cancelled call still has to
// end on the main context it started on, which may take as long as the
// keyring takes to let go of it; so every call runs on one context that one
// thread of its own iterates for the life of the process, and a call given
// up on frees its task and outcome there whenever it ends.
#include "platform/secret_service.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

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

// The main context every call starts and ends on, and the thread that
// iterates it. Never destroyed: a call given up on may end at any time, up
// to the process's exit.
class CallLoop {
public:
    static CallLoop& get() {
        static CallLoop* loop = new CallLoop;
        return *loop;
    }
    GMainContext* context() const { return context_; }

private:
    CallLoop() : context_(g_main_context_new()) {
        std::thread([context = context_] {
            g_main_context_push_thread_default(context);
            for (;;) g_main_context_iteration(context, TRUE);
        }).detach();
    }

    GMainContext* context_;
};

// One asynchronous call, shared by its caller and its callback: whichever
// lets go of it last frees it (and a result nobody took).
struct Call {
    using Start = std::function<void(GCancellable*, GAsyncReadyCallback, gpointer)>;

    explicit Call(Start how) : start(std::move(how)), cancellable(g_cancellable_new()) {}
    ~Call() {
        if (result) g_object_unref(result);
        g_object_unref(cancellable);
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    Start start;
    GCancellable* cancellable;
    std::mutex mu;
    std::condition_variable changed;
    bool started = false;
    GAsyncResult* result = nullptr;  // once ended
};

void on_finished(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Call>> held(static_cast<std::shared_ptr<Call>*>(data));
    Call& call = **held;
    std::lock_guard lock(call.mu);
    call.result = G_ASYNC_RESULT(g_object_ref(result));
    call.changed.notify_all();
}

gboolean start_call(gpointer data) {
    auto* held = static_cast<std::shared_ptr<Call>*>(data);
    Call& call = **held;
    // The callback keeps the call from here on; what the start refers to
    // lives only until the caller has seen it started.
    call.start(call.cancellable, &on_finished, new std::shared_ptr<Call>(*held));
    call.start = nullptr;
    std::lock_guard lock(call.mu);
    call.started = true;
    call.changed.notify_all();
    return G_SOURCE_REMOVE;
}

// Cancelled on the loop's thread: a cancelled prompt starts its dismissal
// from the cancelling thread's main context.
gboolean cancel_call(gpointer data) {
    g_cancellable_cancel(static_cast<std::shared_ptr<Call>*>(data)->get()->cancellable);
    return G_SOURCE_REMOVE;
}

void drop_call(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

// The asynchronous calls of one store operation, each waited for until it
// ends or the operation's deadline passes.
class BoundedCalls {
public:
    explicit BoundedCalls(std::chrono::milliseconds wait) : deadline_(std::chrono::steady_clock::now() + wait) {}

    // Starts the call with (cancellable, callback, data) and answers its
    // result (the caller unrefs it), or null once the deadline has passed.
    // Whatever `start` refers to needs to live only until this returns.
    template <class Start>
    GAsyncResult* run(Start start) {
        if (std::chrono::steady_clock::now() >= deadline_) return nullptr;
        auto call = std::make_shared<Call>(Call::Start(std::move(start)));
        GMainContext* context = CallLoop::get().context();
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, &start_call, new std::shared_ptr<Call>(call),
                                   &drop_call);
        std::unique_lock lock(call->mu);
        // Starting never blocks; what it was given must outlive it.
        call->changed.wait(lock, [&] { return call->started; });
        if (call->changed.wait_until(lock, deadline_, [&] { return call->result != nullptr; }))
            return std::exchange(call->result, nullptr);
        lock.unlock();
        g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, &cancel_call, new std::shared_ptr<Call>(call),
                                   &drop_call);
        return nullptr;
    }

private:
    std::chrono::steady_clock::time_point deadline_;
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
