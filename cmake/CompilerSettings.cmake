# Warnings for our own targets: call vono_target_defaults(<target>) on every target we build.
# Third-party headers come in as SYSTEM includes through their imported targets, so -Werror
# applies to our code only.
add_library(vono_warnings INTERFACE)
target_compile_options(vono_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wimplicit-fallthrough -Werror)

if(VONO_SANITIZE)
  # Everything in the tree, test frameworks included, must agree on the sanitizer runtime.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # GCC 12's flow analysis under the sanitizers' instrumentation reports std::optional members
  # read in coroutine frames as maybe-uninitialized where they are not; the normal build keeps
  # the warning as an error.
  add_compile_options(-Wno-maybe-uninitialized)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VONO_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "VONO_LIBFUZZER needs clang (CXX=clang++)")
  endif()
  # Coverage instrumentation everywhere; only the fuzz targets link libFuzzer's main.
  # -fsanitize=function is left out: with coverage instrumentation clang 14 cannot emit the
  # coroutines ("Cannot represent a difference across sections").
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

function(vono_target_defaults target)
  target_link_libraries(${target} PRIVATE vono_warnings)
  # QT_NO_KEYWORDS: glib and GStreamer headers use `signals` as an identifier.
  target_compile_definitions(${target} PRIVATE QT_NO_KEYWORDS QT_NO_URL_CAST_FROM_STRING
                             QT_USE_QSTRINGBUILDER)
endfunction()
