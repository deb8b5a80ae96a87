# TAVRIN_SANITIZE: every target of ours built with AddressSanitizer and UndefinedBehaviorSanitizer, in a build
# folder of its own (scripts/test.sh uses build-asan/). Any report ends the process with an error, so a test that
# meets one fails.
# TAVRIN_FUZZ: the fuzz targets for AFL++ as well (tools/fuzz.sh). g++ has no libFuzzer, and the afl++ GCC plugin
# of Debian 12 refuses this g++ build, so our code gets g++'s own edge hooks (-fsanitize-coverage=trace-pc) and
# tests/fuzz/afl_edges.cpp feeds them to AFL++'s map; afl++'s driver gives the persistent loop.
option(TAVRIN_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(TAVRIN_FUZZ "Build the AFL++ fuzz targets (implies TAVRIN_SANITIZE)" OFF)

if(TAVRIN_FUZZ)
  set(TAVRIN_SANITIZE ON)
endif()

if(TAVRIN_SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  # WebKit and JavaScriptCore carry their own copies of libstdc++'s inline functions and are built without RTTI.
  # Exported from our window module (or a test), our instrumented copies would take the place of theirs, and the
  # vptr check would fail on the engine's objects (their vtables have no type info). Hidden, each side keeps its
  # own; our code keeps the check.
  add_compile_options(-fvisibility-inlines-hidden)
  add_link_options(${sanitize_flags})
  # g++ 12 with AddressSanitizer reports <regex> and <functional> internals as maybe-uninitialized (a known false
  # positive); the normal build keeps the warning for all of our code.
  target_compile_options(tavrin_warnings INTERFACE -Wno-maybe-uninitialized)
endif()

if(TAVRIN_FUZZ)
  find_path(AFL_LIB_DIR libAFLDriver.a PATHS /usr/lib/afl /usr/local/lib/afl NO_DEFAULT_PATH)
  if(NOT AFL_LIB_DIR)
    message(FATAL_ERROR "TAVRIN_FUZZ needs afl++ (libAFLDriver.a not found)")
  endif()
  add_compile_options(-fsanitize-coverage=trace-pc)
endif()
