# Third-party packages, all from Debian (see ARCHITECTURE.md, Stack).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS url context)
find_package(nlohmann_json REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(CLI11 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ZLIB REQUIRED)
# The S3 client: libcurl carries its requests, pugixml reads and writes its XML.
find_package(CURL REQUIRED)
find_package(pugixml REQUIRED)
# PostgreSQL: the service talks libpq itself; tests and benchmarks use libpqxx as an independent
# client of the database.
pkg_check_modules(PQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(PQXX REQUIRED IMPORTED_TARGET libpqxx)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(ZIP REQUIRED IMPORTED_TARGET libzip)
# The AMQP face: rabbitmq-c.
find_package(rabbitmq-c REQUIRED)
# Browser assets from npm (web/package-lock.json), installed by scripts/install-deps.sh.
set(FS_WEB_MODULES ${PROJECT_SOURCE_DIR}/.local/web/node_modules)
# The profiler routes: gperftools' CPU profiler everywhere, and its allocator (tcmalloc, which
# keeps the heap samples) where no sanitizer brings an allocator of its own.
pkg_check_modules(PROFILER REQUIRED IMPORTED_TARGET libprofiler)
if(FS_TCMALLOC)
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc)
endif()
if(FS_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(FS_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
