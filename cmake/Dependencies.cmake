find_package(Threads REQUIRED)
find_package(Boost 1.81.0 CONFIG REQUIRED COMPONENTS json url filesystem)
find_package(OpenSSL 3 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n data)
find_package(fmt 9 REQUIRED)
find_package(SQLite3 3.37 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
# The 16-bit library of the same package: texts in the page's UTF-16 code units (app-core/chat_reading).
pkg_check_modules(PCRE2_16 REQUIRED IMPORTED_TARGET libpcre2-16)
if(BRACKMOOR_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(BRACKMOOR_BENCH)
  find_package(benchmark REQUIRED)
endif()
find_package(yaml-cpp REQUIRED)
find_package(ZLIB REQUIRED)
# Images (common/image) and the desktop shell (shell/).
pkg_check_modules(PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp)
pkg_check_modules(GTK3 REQUIRED gtk+-3.0)
# The vault key of the desktop shell lives in the Secret Service.
pkg_check_modules(SECRET REQUIRED libsecret-1)
# GTK's own flags add -pthread, which defines _REENTRANT and makes the
# compiler refuse the shared precompiled headers; the threads library comes
# in at link time anyway.
add_library(brackmoor_gtk3 INTERFACE)
target_include_directories(brackmoor_gtk3 SYSTEM INTERFACE ${GTK3_INCLUDE_DIRS})
target_link_libraries(brackmoor_gtk3 INTERFACE ${GTK3_LINK_LIBRARIES} Threads::Threads)
# The same for libsecret, whose flags carry -pthread as well.
add_library(brackmoor_libsecret INTERFACE)
target_include_directories(brackmoor_libsecret SYSTEM INTERFACE ${SECRET_INCLUDE_DIRS})
target_link_libraries(brackmoor_libsecret INTERFACE ${SECRET_LINK_LIBRARIES} Threads::Threads)
# The desktop program's web views (WebKitGTK, itself on GTK 3), and Brotli
# for its embedded start-up page: compressed at build time by the brotli
# program, decoded when served.
pkg_check_modules(WEBKIT REQUIRED webkit2gtk-4.1)
add_library(brackmoor_webkit INTERFACE)
target_include_directories(brackmoor_webkit SYSTEM INTERFACE ${WEBKIT_INCLUDE_DIRS})
target_link_libraries(brackmoor_webkit INTERFACE ${WEBKIT_LINK_LIBRARIES} brackmoor_gtk3)
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
find_program(BROTLI_PROGRAM brotli REQUIRED)
