# Build-speed tools, used when installed (scripts/install-deps.sh installs them) and left alone when a
# configure names its own.

# ccache for every tree. The base directory is the checkout, so a clone in another folder (CI's) hits
# the entries another clone made: the paths under it are hashed relative to the build directory, and
# the build directory itself is left out of the hash.
option(WEVRA_CCACHE "Compile through ccache when it is installed" ON)
if(WEVRA_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER AND NOT CMAKE_C_COMPILER_LAUNCHER)
  find_program(WEVRA_CCACHE_PROGRAM ccache)
  if(WEVRA_CCACHE_PROGRAM)
    set(_wevra_launcher env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=true ${WEVRA_CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${_wevra_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_wevra_launcher})
    message(STATUS "Compiling through ${WEVRA_CCACHE_PROGRAM} (base directory ${PROJECT_SOURCE_DIR})")
  endif()
endif()

# A faster linker: mold, else lld, else the system's default. The test programs link every archive of
# the library, and GNU ld spent most of an incremental rebuild on them.
set(WEVRA_LINKER "auto" CACHE STRING "Linker for -fuse-ld: auto (mold, else lld), mold, lld, or default")
set_property(CACHE WEVRA_LINKER PROPERTY STRINGS auto mold lld default)
set(_wevra_linker "")
if(WEVRA_LINKER STREQUAL "auto")
  foreach(candidate mold lld)
    if(candidate STREQUAL "lld")
      find_program(WEVRA_LINKER_lld NAMES ld.lld)
    else()
      find_program(WEVRA_LINKER_${candidate} NAMES ${candidate})
    endif()
    if(WEVRA_LINKER_${candidate})
      set(_wevra_linker ${candidate})
      break()
    endif()
  endforeach()
elseif(NOT WEVRA_LINKER STREQUAL "default")
  set(_wevra_linker ${WEVRA_LINKER})
endif()
if(_wevra_linker)
  include(CheckCXXSourceCompiles)
  set(CMAKE_REQUIRED_LINK_OPTIONS -fuse-ld=${_wevra_linker})
  check_cxx_source_compiles("int main() { return 0; }" WEVRA_HAVE_LD_${_wevra_linker})
  unset(CMAKE_REQUIRED_LINK_OPTIONS)
  if(WEVRA_HAVE_LD_${_wevra_linker})
    add_link_options(-fuse-ld=${_wevra_linker})
    message(STATUS "Linking with ${_wevra_linker}")
  endif()
endif()

# A Ninja job pool for the targets whose sources take far more memory to compile than the rest: the
# local server's transport and the WebSocket layer instantiate the whole of Boost.Beast/Asio (4.1 GB
# and 2.5 GB under AddressSanitizer), while every other source stays under 1.8 GB. scripts/build.sh
# sizes the pool, so the other jobs are counted at what they take instead of at the heaviest source's
# figure. 0 gives those targets no pool.
set(WEVRA_HEAVY_COMPILE_JOBS 0 CACHE STRING "Compile jobs the memory-heavy targets may run at once (0: no limit of their own)")
if(WEVRA_HEAVY_COMPILE_JOBS GREATER 0)
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS wevra_heavy=${WEVRA_HEAVY_COMPILE_JOBS})
endif()
function(wevra_heavy_compile target)
  if(WEVRA_HEAVY_COMPILE_JOBS GREATER 0)
    set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE wevra_heavy)
  endif()
endfunction()
