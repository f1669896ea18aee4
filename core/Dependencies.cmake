# Libraries behind Core's services: the crypto primitives (the web engine's
# own libgcrypt, so that no second crypto library is loaded), the Secret
# Service and ICU's text segmentation.
pkg_check_modules(SECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc icu-i18n)
pkg_check_modules(GCRYPT REQUIRED IMPORTED_TARGET libgcrypt)
target_link_libraries(quillon-core PRIVATE PkgConfig::SECRET PkgConfig::ICU PkgConfig::GCRYPT)
# The script engine, for script errors and byte buffers handed to scripts.
pkg_check_modules(JSC REQUIRED IMPORTED_TARGET javascriptcoregtk-4.1)
target_link_libraries(quillon-core PUBLIC PkgConfig::JSC)
