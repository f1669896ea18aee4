#include "ProxyStateRecord.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ProcessIdentity.h"
#include "quillon/core/AtomicFile.h"
#include "quillon/core/Logger.h"
#include "quillon/core/PathHelper.h"

namespace quillon {

using nlohmann::json;

ProxyStateRecord::ProxyStateRecord() {
    contents_.ownerPid = ::getpid();
    contents_.ownerStartTime = ProcessIdentity::startTime(::getpid()).value_or(0);
}

std::filesystem::path ProxyStateRecord::file() {
    return std::filesystem::path(PathHelper::shared().applicationDirectory()) / "proxy-state.json";
}

void ProxyStateRecord::systemProxySet(SystemProxy systemProxy) {
    std::lock_guard lock(mutex_);
    contents_.systemProxy = std::move(systemProxy);
    save();
}

void ProxyStateRecord::systemProxyOff() {
    std::lock_guard lock(mutex_);
    if (!contents_.systemProxy) return;
    contents_.systemProxy.reset();
    save();
}

void ProxyStateRecord::engineStarted(Engine engine) {
    std::lock_guard lock(mutex_);
    contents_.engine = std::move(engine);
    save();
}

void ProxyStateRecord::engineEnded(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (!contents_.engine || contents_.engine->pid != pid) return;
    contents_.engine.reset();
    save();
}

void ProxyStateRecord::save() {
    const std::filesystem::path path = file();
    std::error_code ec;
    if (!contents_.systemProxy && !contents_.engine) {
        std::filesystem::remove(path, ec);
        if (ec) Logger::error("Removing %@ failed: %@", path.string(), ec.message());
        return;
    }
    json record = {{"owner", {{"pid", contents_.ownerPid}, {"startTime", contents_.ownerStartTime}}}};
    if (const auto& s = contents_.systemProxy)
        record["systemProxy"] = {{"mode", s->mode}, {"port", s->port}, {"pacPort", s->pacPort}, {"pacURL", s->pacURL}};
    if (const auto& e = contents_.engine)
        record["engine"] = {{"pid", e->pid}, {"startTime", e->startTime}, {"path", e->path}};
    std::string failure;
    if (!makeFolder(path.parent_path(), failure) || !writeFileAtomically(path, record.dump() + "\n", &failure, 0600))
        Logger::error("Recording the proxy state failed: %@", failure);
}

std::optional<ProxyStateRecord::Contents> ProxyStateRecord::read(const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) return std::nullopt;
    try {
        json record = json::parse(readWholeFile(file));
        Contents contents;
        contents.ownerPid = record.at("owner").at("pid").get<pid_t>();
        contents.ownerStartTime = record.at("owner").at("startTime").get<std::uint64_t>();
        if (record.contains("systemProxy")) {
            const json& s = record["systemProxy"];
            contents.systemProxy = SystemProxy{s.at("mode").get<std::string>(), s.at("port").get<std::int64_t>(),
                                               s.at("pacPort").get<std::int64_t>(), s.at("pacURL").get<std::string>()};
        }
        if (record.contains("engine")) {
            const json& e = record["engine"];
            contents.engine = Engine{e.at("pid").get<pid_t>(), e.at("startTime").get<std::uint64_t>(),
                                     e.at("path").get<std::string>()};
        }
        return contents;
    } catch (const std::exception& e) {
        Logger::warning("The proxy state record %@ cannot be read: %@", file.string(), e.what());
        return std::nullopt;
    }
}

}  // namespace quillon
