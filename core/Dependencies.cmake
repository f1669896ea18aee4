# Libraries behind Core's services: the HTTP server and client, the crypto
# primitives, the Secret Service and ICU's text segmentation.
pkg_check_modules(SOUP REQUIRED IMPORTED_TARGET libsoup-3.0)
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(quillon-core PRIVATE PkgConfig::SOUP PkgConfig::SECRET PkgConfig::ICU OpenSSL::Crypto)
# The script engine, for script errors and byte buffers handed to scripts.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
target_link_libraries(quillon-core PUBLIC PkgConfig::JSC)
