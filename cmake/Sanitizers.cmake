# WEVRA_SANITIZE picks the sanitizers that instrument our own code: OFF; ON or address for
# AddressSanitizer + UndefinedBehaviorSanitizer; thread for ThreadSanitizer. Third-party code and the
# generated schema code are compiled without them (their targets are made before
# wevra_sanitize_own_code() runs); every program and library links the runtime, so third-party code and
# dlopen'ed modules share one.
string(TOLOWER "${WEVRA_SANITIZE}" _wevra_sanitize)
if(_wevra_sanitize MATCHES "^(on|yes|true|y|1|address)$")
  set(WEVRA_SANITIZER address)
elseif(_wevra_sanitize STREQUAL "thread")
  set(WEVRA_SANITIZER thread)
elseif(_wevra_sanitize MATCHES "^(off|no|false|n|0|)$")
  set(WEVRA_SANITIZER "")
else()
  message(FATAL_ERROR "WEVRA_SANITIZE=${WEVRA_SANITIZE}: use OFF, ON, address or thread")
endif()

if(WEVRA_SANITIZER STREQUAL "address")
  set(WEVRA_SANITIZE_COMPILE_OPTIONS -fsanitize=address,undefined -fno-omit-frame-pointer
                                     -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(WEVRA_SANITIZER STREQUAL "thread")
  # Debian's libprotobuf is built without ThreadSanitizer, and its headers lay out their map fields
  # differently when __SANITIZE_THREAD__ is defined: our code must see the layout the library was
  # built with. _GLIBCXX_TSAN keeps the standard library's own annotations (shared_ptr counts), which
  # would otherwise key on the same macro.
  set(WEVRA_SANITIZE_COMPILE_OPTIONS -fsanitize=thread -U__SANITIZE_THREAD__ -D_GLIBCXX_TSAN=1)
  add_link_options(-fsanitize=thread)
else()
  set(WEVRA_SANITIZE_COMPILE_OPTIONS)
endif()

# Under the sanitizers, optimised builds compile our code at -O1 with line tables only: reports need
# no more than file and line, and -O2 with full debug info made the Boost.Beast/Asio and schema-heavy
# sources several times slower to compile than the instrumentation itself. A Debug build keeps -O0 -g.
set(WEVRA_SANITIZE_OPT_OPTIONS "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-O1>"
                               "$<$<CONFIG:RelWithDebInfo,Release,MinSizeRel>:-g1>")

# Call at the top directory's scope: everything added after it is our own code.
macro(wevra_sanitize_own_code)
  if(WEVRA_SANITIZER)
    add_compile_options(${WEVRA_SANITIZE_COMPILE_OPTIONS} ${WEVRA_SANITIZE_OPT_OPTIONS})
  endif()
endmacro()

# Generated code (the schemas) is not worth full debug info: line tables are enough to step through it,
# and its size made it the slowest source of every tree.
function(wevra_generated_code_flags target)
  target_compile_options(${target} PRIVATE "$<$<CONFIG:RelWithDebInfo,Debug>:-g1>")
  if(WEVRA_SANITIZER)
    target_compile_options(${target} PRIVATE ${WEVRA_SANITIZE_OPT_OPTIONS})
  endif()
endfunction()
