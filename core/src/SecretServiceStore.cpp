// Generic-password items in the Secret Service of the session, through
// libsecret's asynchronous calls: the D-Bus traffic and any prompt's wait happen
// off the caller's main loop, which only hears the outcome.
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
    void operator()(GObject* p) const { g_object_unref(p); }
};
using ValuePtr = std::unique_ptr<SecretValue, GLibDeleter>;
using HashPtr = std::unique_ptr<GHashTable, GLibDeleter>;
using ErrorPtr = std::unique_ptr<GError, GLibDeleter>;
using ItemsPtr = std::unique_ptr<GList, GLibDeleter>;
using ObjectPtr = std::unique_ptr<GObject, GLibDeleter>;

// A read or write under way. Each step owns it while libsecret works and hands
// it on to the next step; the store's token tells whether anyone still listens.
template <typename Done>
struct Operation {
    std::weak_ptr<void> store;
    ObjectPtr cancellable;
    Done done;
    std::string service;
    std::string account;

    template <typename... Outcome>
    void finish(Outcome... outcome) {
        if (!store.expired()) done(outcome...);
    }
    GCancellable* cancelling() const { return G_CANCELLABLE(cancellable.get()); }
    GHashTable* attributes() const {
        return secret_attributes_build(itemSchema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    }
};

struct Read : Operation<GenericPasswordStore::ReadDone> {};

struct Write : Operation<GenericPasswordStore::WriteDone> {
    ValuePtr value;
    ObjectPtr secretService;
    ItemsPtr items;
    GList* next = nullptr;  // the next found item to set
    bool written = true;
};

class SecretServiceStore final : public GenericPasswordStore {
public:
    explicit SecretServiceStore(std::string service) : service_(std::move(service)) {}

    ~SecretServiceStore() override {
        token_.reset();
        g_cancellable_cancel(G_CANCELLABLE(cancellable_.get()));
    }

    void read(const std::string& account, ReadDone done) override {
        auto* op = start<Read>(account, std::move(done));
        HashPtr attributes(op->attributes());
        secret_password_lookupv(itemSchema(), attributes.get(), op->cancelling(), onLookedUp, op);
    }

    void write(const std::string& account, const std::string& text, WriteDone done) override {
        auto* op = start<Write>(account, std::move(done));
        op->value.reset(secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain"));
        secret_service_get(SECRET_SERVICE_NONE, op->cancelling(), onService, op);
    }

    void cancel() override {
        g_cancellable_cancel(G_CANCELLABLE(cancellable_.get()));
        cancellable_.reset(G_OBJECT(g_cancellable_new()));
    }

private:
    template <typename Op, typename Done>
    Op* start(const std::string& account, Done done) {
        auto* op = new Op();
        op->store = token_;
        op->cancellable.reset(G_OBJECT(g_object_ref(cancellable_.get())));
        op->done = std::move(done);
        op->service = service_;
        op->account = account;
        return op;
    }

    static void onLookedUp(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Read> op(static_cast<Read*>(data));
        GError* error = nullptr;
        ValuePtr value(secret_password_lookup_binary_finish(result, &error));
        ErrorPtr failure(error);
        if (failure || !value) return op->finish(std::optional<std::string>());
        gsize length = 0;
        const gchar* bytes = secret_value_get(value.get(), &length);
        std::string text(bytes ? bytes : "", bytes ? length : 0);
        op->finish(utf8::isValid(text) ? std::optional<std::string>(std::move(text)) : std::nullopt);
    }

    static void onService(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Write> op(static_cast<Write*>(data));
        GError* error = nullptr;
        op->secretService.reset(G_OBJECT(secret_service_get_finish(result, &error)));
        ErrorPtr failure(error);
        if (failure || !op->secretService) return op->finish(false);
        HashPtr attributes(op->attributes());
        // Locked items are found but not unlocked: writing shows no prompt of its own for them.
        secret_service_search(SECRET_SERVICE(op->secretService.get()), itemSchema(), attributes.get(),
                              SECRET_SEARCH_ALL, op->cancelling(), onSearched, op.get());
        op.release();
    }

    static void onSearched(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Write> op(static_cast<Write*>(data));
        GError* error = nullptr;
        op->items.reset(secret_service_search_finish(SECRET_SERVICE(op->secretService.get()), result, &error));
        ErrorPtr failure(error);
        if (failure) return op->finish(false);
        if (op->items) {
            op->next = op->items.get();
            return setNext(std::move(op));
        }
        HashPtr attributes(op->attributes());
        secret_service_store(SECRET_SERVICE(op->secretService.get()), itemSchema(), attributes.get(),
                             SECRET_COLLECTION_DEFAULT, op->service.c_str(), op->value.get(), op->cancelling(),
                             onStored, op.get());
        op.release();
    }

    // Every found item gets the value, one after the other.
    static void setNext(std::unique_ptr<Write> op) {
        if (!op->next) return op->finish(op->written);
        secret_item_set_secret(SECRET_ITEM(op->next->data), op->value.get(), op->cancelling(), onSet, op.get());
        op.release();
    }

    static void onSet(GObject* item, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Write> op(static_cast<Write*>(data));
        GError* error = nullptr;
        const bool set = secret_item_set_secret_finish(SECRET_ITEM(item), result, &error);
        ErrorPtr failure(error);
        op->written = op->written && set && !failure;
        op->next = op->next->next;
        setNext(std::move(op));
    }

    static void onStored(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Write> op(static_cast<Write*>(data));
        GError* error = nullptr;
        const bool stored = secret_service_store_finish(SECRET_SERVICE(op->secretService.get()), result, &error);
        ErrorPtr failure(error);
        op->finish(stored && !failure);
    }

    std::string service_;
    // The operations under way share it; cancel() puts a fresh one in its place.
    ObjectPtr cancellable_{G_OBJECT(g_cancellable_new())};
    // Held weakly by the operations: when the store goes, their outcomes go unheard.
    std::shared_ptr<void> token_ = std::make_shared<int>();
};

}  // namespace

std::unique_ptr<GenericPasswordStore> GenericPasswordStore::secretService(std::string service) {
    return std::make_unique<SecretServiceStore>(std::move(service));
}

}  // namespace quillon
