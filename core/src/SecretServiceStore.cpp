// Generic-password items in the Secret Service of the session, through libsecret.
#include "quillon/core/GenericPasswordStore.h"

#include <libsecret/secret.h>

#include "Utf8.h"

namespace quillon {
namespace {

// Items are matched by service and account alone, whatever schema wrote them,
// so that an item stored by other means is found too.
const SecretSchema* itemSchema() {
    static const SecretSchema schema = {
        "app.quillon.GenericPassword",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

struct GLibDeleter {
    void operator()(SecretValue* p) const { secret_value_unref(p); }
    void operator()(GHashTable* p) const { g_hash_table_unref(p); }
    void operator()(GError* p) const { g_error_free(p); }
    void operator()(GList* p) const { g_list_free_full(p, g_object_unref); }
    void operator()(SecretService* p) const { g_object_unref(p); }
};
using ValuePtr = std::unique_ptr<SecretValue, GLibDeleter>;
using HashPtr = std::unique_ptr<GHashTable, GLibDeleter>;
using ErrorPtr = std::unique_ptr<GError, GLibDeleter>;
using ItemsPtr = std::unique_ptr<GList, GLibDeleter>;
using ServicePtr = std::unique_ptr<SecretService, GLibDeleter>;

class SecretServiceStore final : public GenericPasswordStore {
public:
    explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

    std::optional<std::string> read(const std::string& account) override {
        GError* error = nullptr;
        ValuePtr value(secret_password_lookup_binary_sync(itemSchema(), nullptr, &error, "service",
                                                          service_.c_str(), "account", account.c_str(), nullptr));
        ErrorPtr failure(error);
        if (failure || !value) return std::nullopt;
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        if (!utf8::isValid(text)) return std::nullopt;
        return text;
    }

    bool write(const std::string& account, const std::string& text) override {
        GError* error = nullptr;
        ServicePtr service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
        ErrorPtr failure(error);
        if (failure || !service) return false;

        HashPtr attributes(attributesFor(account));
        // Locked items are found but not unlocked: no prompt is shown while writing.
        ItemsPtr items(secret_service_search_sync(service.get(), itemSchema(), attributes.get(), SECRET_SEARCH_ALL,
                                                  nullptr, &error));
        failure.reset(error);
        if (failure) return false;

        ValuePtr value(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        if (items) {
            bool written = true;
            for (GList* it = items.get(); it; it = it->next) {
                written = secret_item_set_secret_sync(SECRET_ITEM(it->data), value.get(), nullptr, &error) && written;
                failure.reset(error);
                error = nullptr;
            }
            return written;
        }
        bool stored = secret_service_store_sync(service.get(), itemSchema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                service_.c_str(), value.get(), nullptr, &error);
        failure.reset(error);
        return stored && !failure;
    }

private:
    GHashTable* attributesFor(const std::string& account) const {
        return secret_attributes_build(itemSchema(), "service", service_.c_str(), "account", account.c_str(), nullptr);
    }

    std::string service_;
};

}  // namespace

std::unique_ptr<GenericPasswordStore> GenericPasswordStore::secretService(std::string service) {
    return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace quillon
