// The credential store on the Secret Service (libsecret): one item per
// (service, user), both kept as the item's attributes, in the default
// collection. The failure texts are the store's own (callers word the
// operator's sentence); none of them carries the stored secret.
#include "platform/platform.h"

#include <libsecret/secret.h>

namespace ledora::platform {

namespace {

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

class SecretServiceStore final : public CredentialStore {
public:
    Status open(const std::string&, const std::string&) override {
        GError* error = nullptr;
        SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        if (!service)
            return fail("No Secret Service is reachable on the session bus (" +
                        take_error(error, "no answer") + ").");
        g_object_unref(service);
        return {};
    }

    Result<std::optional<std::string>> read(const std::string& service, const std::string& user) override {
        GError* error = nullptr;
        // The item as stored, by its length: a NUL in it is not its end.
        SecretValue* secret = secret_password_lookup_binary_sync(credential_schema(), nullptr, &error, "service",
                                                                 service.c_str(), "user", user.c_str(), nullptr);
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
        GError* error = nullptr;
        std::string label = service + " (" + user + ")";
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        gboolean ok = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value, nullptr, &error, "service", service.c_str(), "user",
                                                        user.c_str(), nullptr);
        secret_value_unref(value);
        if (!ok || error)
            return fail("The Secret Service refused the item (" + take_error(error, "no reason given") + ").");
        return {};
    }
};

}  // namespace

CredentialStore& system_credential_store() {
    static SecretServiceStore store;
    return store;
}

}  // namespace ledora::platform
