#include "CorePrograms.h"

#include <dlfcn.h>

#include <filesystem>

namespace quillon {
namespace {

std::string libexec(const char* name) {
    static const std::filesystem::path folder = [] {
        Dl_info info{};
        if (!::dladdr(reinterpret_cast<void*>(&CorePrograms::engineGate), &info) || !info.dli_fname) return std::filesystem::path();
        std::error_code ec;
        // The bundle a test points at may link Core's folder: the real one holds libexec/.
        auto library = std::filesystem::canonical(info.dli_fname, ec);
        return ec ? std::filesystem::path() : library.parent_path().parent_path() / "libexec";
    }();
    return (folder / name).string();
}

}  // namespace

std::string CorePrograms::engineGate() { return libexec("quillon-engine-gate"); }
std::string CorePrograms::proxyGuard() { return libexec("quillon-guard"); }

}  // namespace quillon
