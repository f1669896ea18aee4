#pragma once

#include <string>

namespace quillon {

// Core's own small programs: they lie in the bundle's libexec/ folder, beside
// the lib/ folder that holds Core itself, and are found from Core's own file,
// whichever bundle the process counts as its main one.
class CorePrograms {
public:
    // The engine's gate (core/programs/EngineGate.cpp).
    static std::string engineGate();
    // The proxy guard (core/programs/ProxyGuard.cpp).
    static std::string proxyGuard();
};

}  // namespace quillon
