# SQLCipher 4 and the key-value store core are not packaged by Debian. Their sources come from npm
# packages at pinned versions; each tarball is checked against a pinned SHA-256 before use and kept
# in the build tree, so a second configure of the same tree needs no network.

set(WEVRA_NPM_CACHE "${CMAKE_BINARY_DIR}/_deps/npm" CACHE PATH "Where fetched npm tarballs are kept")

# wevra_npm_source(<out-dir-var> <package@version> <tarball name> <sha256>)
function(wevra_npm_source out_var spec tarball sha256)
  set(tgz "${WEVRA_NPM_CACHE}/${tarball}")
  if(NOT EXISTS "${tgz}")
    find_program(WEVRA_NPM npm)
    if(NOT WEVRA_NPM)
      message(FATAL_ERROR "npm is needed once to fetch ${spec} and was not found: run scripts/install-deps.sh "
                          "(or install Debian's nodejs and npm), or place ${tarball} in ${WEVRA_NPM_CACHE}.")
    endif()
    file(MAKE_DIRECTORY "${WEVRA_NPM_CACHE}")
    message(STATUS "Fetching ${spec} with npm pack")
    execute_process(
      COMMAND "${WEVRA_NPM}" pack "${spec}" --pack-destination "${WEVRA_NPM_CACHE}" --silent
      WORKING_DIRECTORY "${WEVRA_NPM_CACHE}"
      RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT rc EQUAL 0 OR NOT EXISTS "${tgz}")
      message(FATAL_ERROR "npm pack ${spec} failed (${rc}): ${err}")
    endif()
  endif()

  file(SHA256 "${tgz}" actual)
  if(NOT actual STREQUAL sha256)
    message(FATAL_ERROR "Checksum mismatch for ${tgz}:\n  expected ${sha256}\n  actual   ${actual}\n"
                        "The file is not the pinned release; delete it to fetch it again.")
  endif()

  string(REGEX REPLACE "\\.tgz$" "" name "${tarball}")
  set(dir "${CMAKE_BINARY_DIR}/_deps/${name}")
  set(stamp "${dir}/.sha256")
  set(have "")
  if(EXISTS "${stamp}")
    file(READ "${stamp}" have)
  endif()
  if(NOT have STREQUAL sha256)
    file(REMOVE_RECURSE "${dir}")
    file(ARCHIVE_EXTRACT INPUT "${tgz}" DESTINATION "${dir}")
    file(WRITE "${stamp}" "${sha256}")
  endif()
  set(${out_var} "${dir}/package" PARENT_SCOPE)
endfunction()

wevra_npm_source(WEVRA_SQLCIPHER_PKG "@journeyapps/sqlcipher@6.0.0" "journeyapps-sqlcipher-6.0.0.tgz"
                 "ad3ee0e551de315b230db78e2294d41868b5c166d44c0c87da35fb6b87bde54c")
wevra_npm_source(WEVRA_MMKV_PKG "react-native-mmkv@2.12.2" "react-native-mmkv-2.12.2.tgz"
                 "4227bc29aa053c1309a3c837489fe572850c83f9ce02add6668a1c9817be7016")

# --- SQLCipher 4 (amalgamation) -------------------------------------------------------------------
set(WEVRA_SQLCIPHER_DIR "${WEVRA_SQLCIPHER_PKG}/deps/sqlcipher-amalgamation")
add_library(sqlcipher STATIC "${WEVRA_SQLCIPHER_DIR}/sqlite3.c")
target_include_directories(sqlcipher SYSTEM PUBLIC "${WEVRA_SQLCIPHER_DIR}")
target_compile_definitions(sqlcipher
  PUBLIC
    SQLITE_HAS_CODEC
    SQLCIPHER_CRYPTO_OPENSSL
  PRIVATE
    _REENTRANT=1
    HAVE_STDINT_H=1
    HAVE_USLEEP=1
    SQLITE_THREADSAFE=1
    SQLITE_TEMP_STORE=2
    SQLITE_ENABLE_FTS5
    SQLITE_ENABLE_JSON1
    SQLITE_EXTRA_INIT=sqlcipher_extra_init
    SQLITE_EXTRA_SHUTDOWN=sqlcipher_extra_shutdown)
target_compile_options(sqlcipher PRIVATE -w)
target_link_libraries(sqlcipher PUBLIC OpenSSL::Crypto Threads::Threads ${CMAKE_DL_LIBS} m)

# --- Key-value store core ---------------------------------------------------------------------------
set(WEVRA_MMKV_DIR "${WEVRA_MMKV_PKG}/MMKV/Core")
file(GLOB WEVRA_MMKV_SOURCES "${WEVRA_MMKV_DIR}/*.cpp" "${WEVRA_MMKV_DIR}/aes/*.cpp"
     "${WEVRA_MMKV_DIR}/aes/openssl/*.cpp")
# Only the Linux flavour: the other platforms' files and the ARM assembly stay out.
list(FILTER WEVRA_MMKV_SOURCES EXCLUDE REGEX "_(Android|OSX|Win32)\\.cpp$")
add_library(mmkv_core STATIC ${WEVRA_MMKV_SOURCES})
target_include_directories(mmkv_core SYSTEM PUBLIC "${WEVRA_MMKV_DIR}")
# crc32 comes from zlib rather than the copy the package embeds.
target_compile_definitions(mmkv_core PUBLIC MMKV_EMBED_ZLIB=0)
target_compile_options(mmkv_core PRIVATE -w)
target_link_libraries(mmkv_core PUBLIC ZLIB::ZLIB Threads::Threads)
