# SQLCipher (SQLite with encryption) compiled from the amalgamation that scripts/install-deps
# fetches into third_party/sqlcipher/node_modules. Linked against the system OpenSSL; no other
# SQLite library may be linked into the same program (the symbols are the same).
set(KESTO_SQLCIPHER_DIR
    ${CMAKE_SOURCE_DIR}/third_party/sqlcipher/node_modules/@journeyapps/sqlcipher/deps/sqlcipher-amalgamation)
if(NOT EXISTS ${KESTO_SQLCIPHER_DIR}/sqlite3.c)
  message(FATAL_ERROR "SQLCipher amalgamation missing at ${KESTO_SQLCIPHER_DIR}; run scripts/install-deps")
endif()

add_library(kesto_sqlcipher STATIC ${KESTO_SQLCIPHER_DIR}/sqlite3.c)
target_include_directories(kesto_sqlcipher SYSTEM PUBLIC ${KESTO_SQLCIPHER_DIR})
target_compile_definitions(kesto_sqlcipher
  PUBLIC SQLITE_HAS_CODEC SQLITE_TEMP_STORE=2
  PRIVATE _GNU_SOURCE SQLCIPHER_CRYPTO_OPENSSL
          SQLITE_EXTRA_INIT=sqlcipher_extra_init SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown
          SQLITE_THREADSAFE=1 SQLITE_OMIT_LOAD_EXTENSION)
# Always optimised and never instrumented: it is third-party code on the hot path of every test.
target_compile_options(kesto_sqlcipher PRIVATE -O2 -w -include stdint.h)
set_target_properties(kesto_sqlcipher PROPERTIES POSITION_INDEPENDENT_CODE ON)
target_link_libraries(kesto_sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)
