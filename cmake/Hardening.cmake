# Debian's hardening flags, as `dpkg-buildflags` gives them with hardening=+all: fortified libc
# calls, stack protector, a read-only relocation table bound at start-up (relro, now) and a
# position-independent executable. On by default wherever the build is optimised (the release and
# package builds, and the RelWithDebInfo one the tests use, so the tests run what ships); off with
# the sanitizers, which bring their own checks.
if(CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$" AND NOT VONO_SANITIZE AND NOT VONO_LIBFUZZER)
  set(vono_hardening_default ON)
else()
  set(vono_hardening_default OFF)
endif()
option(VONO_HARDENING "Build with Debian's hardening flags (fortify, stack protector, relro/now, PIE)"
       ${vono_hardening_default})

if(VONO_HARDENING)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  # FORTIFY_SOURCE checks only what the optimiser can see, and warns without optimisation.
  add_compile_options("$<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  add_link_options(LINKER:-z,relro LINKER:-z,now)
endif()
