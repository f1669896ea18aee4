// The shared updater over PackageKit on the system bus: which package holds
// the program, a refresh of the package lists, and whether that package has an
// update. Every check ends in one notification: an update, none, or why there
// was no answer.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <gio/gio.h>

#include "app/service/SoftwareUpdater.h"
#include "platform/NotificationCenter.h"
#include "quillon/core/Bundle.h"
#include "quillon/core/Logger.h"

namespace quillon {
namespace {

// kService is both the bus name and the interface of the manager object. Transactions live at the
// paths that CreateTransaction returns and use the kTransaction interface.
constexpr const char* kService = "org.freedesktop.PackageKit";
constexpr const char* kPath = "/org/freedesktop/PackageKit";
constexpr const char* kTransaction = "org.freedesktop.PackageKit.Transaction";

// The name part of "name;version;arch;data".
std::string packageName(const std::string& id) { return id.substr(0, id.find(';')); }
// Returns the text between the first and second ';', so "foo;1.2;x86_64;repo" gives "1.2". With no
// ';' it is empty, and with only one ';' the substring runs to the end.
std::string packageVersion(const std::string& id) {
    const auto first = id.find(';');
    if (first == std::string::npos) return {};
    return id.substr(first + 1, id.find(';', first + 1) - first - 1);
}

// The bundle's CFBundleName, or "Quillon" when the bundle gives none.
std::string programName() { return Bundle::main()->string("CFBundleName").value_or("Quillon"); }

void show(const std::string& title, const std::string& text) {
    UserNotification notification;
    notification.title = title;
    notification.informativeText = text;
    NotificationCenter::defaultCenter().deliverNotification(notification);
}

// The check could not be made; logged with the reason, which the user sees too.
void showFailure(const std::string& reason) {
    Logger::warning("Checking for updates failed: %@", reason);
    show("无法检查更新", reason);
}

// Takes ownership of the error and frees it; a null error reads "unknown error".
std::string describe(GError* error) {
    std::string text = error ? error->message : "unknown error";
    if (error) g_error_free(error);
    return text;
}

// One check: a chain of transactions, each of which reports packages and ends
// with Finished. The check keeps itself alive until its chain ends, and ends
// with exactly one notification.
class Check : public std::enable_shared_from_this<Check> {
public:
    // Holds its own reference on the bus, dropped in the destructor, so the connection lasts as
    // long as the check does.
    explicit Check(GDBusConnection* bus) : bus_(G_DBUS_CONNECTION(g_object_ref(bus))) {}
    // Unsubscribing first means no signal can reach a destroyed check. parameters_ is still set
    // here only if CreateTransaction never answered with a path.
    ~Check() {
        unsubscribe();
        if (parameters_) g_variant_unref(parameters_);
        g_object_unref(bus_);
    }

private:
    using Step = void (*)(Check&);

    // Creates a transaction, listens to it, then calls the method on it.
    void run(const char* method, GVariant* parameters, Step onFinished) {
        // Each run replaces method_, parameters_ and onFinished_. The chain calls it again only
        // from a Finished step, after onCreated has cleared parameters_.
        method_ = method;
        parameters_ = g_variant_ref_sink(parameters);
        onFinished_ = onFinished;
        // A heap-held shared_ptr is the call's user data: it keeps the check alive until onCreated
        // adopts and deletes it.
        auto* self = new std::shared_ptr<Check>(shared_from_this());
        g_dbus_connection_call(bus_, kService, kPath, kService, "CreateTransaction", nullptr, G_VARIANT_TYPE("(o)"),
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onCreated, self);
    }

    static void onCreated(GObject* source, GAsyncResult* result, gpointer data) {
        // Adopting the pointer releases this call's hold when the function returns; the
        // subscription and the method call below each take their own copy.
        std::unique_ptr<std::shared_ptr<Check>> holder(static_cast<std::shared_ptr<Check>*>(data));
        Check& check = **holder;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) return check.fail("软件包服务没有应答（" + describe(error) + "）。");
        const char* path = nullptr;
        g_variant_get(reply, "(&o)", &path);
        check.transaction_ = path;
        g_variant_unref(reply);
        // The subscription is filtered to this transaction's path, so signals of other
        // transactions are not seen. Its copy is deleted by the destroy notify when the
        // subscription is dropped.
        check.subscription_ = g_dbus_connection_signal_subscribe(
            check.bus_, kService, kTransaction, nullptr, check.transaction_.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, onSignal, new std::shared_ptr<Check>(*holder),
            [](gpointer d) { delete static_cast<std::shared_ptr<Check>*>(d); });
        // The method is called only after the subscription exists, so the transaction's signals
        // already have a listener.
        g_dbus_connection_call(check.bus_, kService, check.transaction_.c_str(), kTransaction, check.method_,
                               check.parameters_, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onCalled,
                               new std::shared_ptr<Check>(*holder));
        check.parameters_ = nullptr;  // the call took it
    }

    // Only the call's own success is checked here. Results arrive through the signals, and a
    // refused call ends the check.
    static void onCalled(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Check>> holder(static_cast<std::shared_ptr<Check>*>(data));
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (!reply) return (*holder)->fail("软件包服务拒绝了请求（" + describe(error) + "）。");
        g_variant_unref(reply);
    }

    static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                         GVariant* parameters, gpointer data) {
        // Copying the shared_ptr keeps the check alive through this handler, even when unsubscribe
        // below destroys the subscription's copy.
        auto check = *static_cast<std::shared_ptr<Check>*>(data);
        const std::string signal = name;
        if (signal == "Package") {
            guint32 info = 0;
            const char* id = nullptr;
            const char* summary = nullptr;
            // Only the package id is kept; the info value and the summary are read and dropped.
            g_variant_get(parameters, "(u&s&s)", &info, &id, &summary);
            check->packages_.emplace_back(id ? id : "");
        } else if (signal == "ErrorCode") {
            guint32 code = 0;
            const char* details = nullptr;
            g_variant_get(parameters, "(u&s)", &code, &details);
            // A later ErrorCode overwrites an earlier one. Empty details fall back to the code, so
            // code 4 gives "error 4".
            check->error_ = details && *details ? details : "error " + std::to_string(code);
        } else if (signal == "Finished") {
            // error_ is never reset, so an ErrorCode from any transaction in the chain turns its
            // Finished into a failure.
            check->unsubscribe();
            if (check->error_) return check->fail("软件包服务报告了错误：" + *check->error_);
            // onFinished_ is copied first because the step may call run, which replaces it.
            auto next = check->onFinished_;
            next(*check);
        }
    }

    // Calling this twice does nothing the second time, so finish, fail, Finished and the
    // destructor can all call it.
    void unsubscribe() {
        if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
        subscription_ = 0;
    }
    // The end of the chain: what the user is told, once.
    void finish(const std::string& title, const std::string& text) {
        unsubscribe();
        // done_ keeps the notification to one when both fail and finish are reached.
        if (done_) return;
        done_ = true;
        show(title, text);
    }
    void fail(const std::string& reason) {
        unsubscribe();
        if (done_) return;
        done_ = true;
        showFailure(reason);
    }

public:
    // The chain: which package holds the program, a refresh, the updates.
    void begin(const std::string& program) {
        // The nullptr ends the string array that the ^as format reads.
        const char* files[] = {program.c_str(), nullptr};
        run("SearchFiles", g_variant_new("(t^as)", guint64{0}, files), [](Check& check) {
            if (check.packages_.empty())
                return check.fail(programName() + " 不是从系统的软件包安装的，软件包服务无从检查它的更新。");
            // The first package found is taken as the program's own. Its name part is what the
            // GetUpdates ids are matched against.
            check.installed_ = check.packages_.front();
            check.package_ = packageName(check.installed_);
            check.packages_.clear();
            check.run("RefreshCache", g_variant_new("(b)", FALSE), [](Check& refreshed) {
                // Drops anything the refresh reported, so only the GetUpdates list is searched.
                refreshed.packages_.clear();
                refreshed.run("GetUpdates", g_variant_new("(t)", guint64{0}), [](Check& updates) {
                    // An update counts only when a listed id has the installed package's name
                    // part. Its version part is shown, so "quillon;2.1;x86_64;x" gives 2.1.
                    for (const auto& id : updates.packages_)
                        if (packageName(id) == updates.package_)
                            return updates.finish("有可用的更新", programName() + " 可以更新到 " + packageVersion(id) +
                                                                   "（软件包 " + updates.package_ +
                                                                   "），请用系统的软件更新安装。");
                    // With no match, the installed id's version is reported as current.
                    updates.finish("已是最新版本", programName() + " " + packageVersion(updates.installed_) +
                                                        " 是最新版本（软件包 " + updates.package_ + "）。");
                });
            });
        });
    }

private:

    GDBusConnection* bus_;
    std::string transaction_;
    guint subscription_ = 0;
    const char* method_ = nullptr;
    GVariant* parameters_ = nullptr;
    Step onFinished_ = nullptr;
    std::optional<std::string> error_;
    bool done_ = false;
    std::vector<std::string> packages_;
    std::string installed_;  // the package id that holds the program
    std::string package_;
};

class PackageKitUpdater : public SoftwareUpdater {
public:
    explicit PackageKitUpdater(GDBusConnection* bus) : bus_(bus) {}
    ~PackageKitUpdater() override { g_object_unref(bus_); }

    void checkForUpdates() override {
        std::error_code error;
        // The link is resolved to the program's real file, which is the path that SearchFiles
        // looks up.
        const auto program = std::filesystem::canonical("/proc/self/exe", error);
        if (error) return showFailure("找不到程序文件（" + error.message() + "）。");
        // The check holds itself through its pending calls, so this temporary pointer can go at
        // once.
        std::make_shared<Check>(bus_)->begin(program.string());
    }

    // The updater when PackageKit is running or can be started on the system bus.
    static std::shared_ptr<SoftwareUpdater> find() {
        // Without a system bus there is no updater, and the error is dropped.
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
        if (!bus) return nullptr;
        bool present = false;
        // A running service (ListNames) and one the bus can start (ListActivatableNames) both
        // count. A query that fails or passes its 2 s timeout is skipped.
        for (const char* method : {"ListNames", "ListActivatableNames"}) {
            GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                          "org.freedesktop.DBus", method, nullptr,
                                                          G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                                                          nullptr, nullptr);
            if (!reply) continue;
            GVariantIter* names = nullptr;
            const char* name = nullptr;
            g_variant_get(reply, "(as)", &names);
            while (g_variant_iter_loop(names, "&s", &name))
                if (std::string(name) == kService) present = true;
            g_variant_iter_free(names);
            g_variant_unref(reply);
        }
        if (!present) {
            g_object_unref(bus);
            return nullptr;
        }
        // The reference from g_bus_get_sync moves into the updater, which drops it in its
        // destructor.
        return std::make_shared<PackageKitUpdater>(bus);
    }

private:
    GDBusConnection* bus_;
};

// Guards sharedUpdater, so concurrent first calls of shared() do only one lookup.
std::mutex updaterMutex;
// nullopt means not looked up yet. A stored nullptr means looked up and absent, so the bus is
// asked only once.
std::optional<std::shared_ptr<SoftwareUpdater>> sharedUpdater;

}  // namespace

void SoftwareUpdater::checkShared() {
    // Without an updater the user still gets exactly one notification, the failure below.
    if (auto updater = shared()) return updater->checkForUpdates();
    showFailure("系统中没有软件包服务（PackageKit），无法检查更新。");
}

std::shared_ptr<SoftwareUpdater> SoftwareUpdater::shared() {
    std::lock_guard lock(updaterMutex);
    // The lookup runs under the lock and can block on its two bus queries for up to their
    // timeouts.
    if (!sharedUpdater) sharedUpdater = PackageKitUpdater::find();
    return *sharedUpdater;
}

void SoftwareUpdater::setShared(std::shared_ptr<SoftwareUpdater> updater) {
    std::lock_guard lock(updaterMutex);
    // Any value, even nullptr, counts as looked up, so no bus lookup follows.
    sharedUpdater = std::move(updater);
}

}  // namespace quillon
