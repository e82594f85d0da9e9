# Run by `cmake --install` (app/CMakeLists.txt), twice: with vono_manifest_step "begin" before the
# first file and "end" after the last. A direct install into a prefix keeps its own record,
# <prefix>/share/vono-host/install-manifest, and an uninstall script beside it that removes what
# that record names and nothing else: cmake's install_manifest.txt in the build folder is
# rewritten by every install from that folder, cpack's included, so it cannot tell which install
# a path came from. A staged install (DESTDIR: cpack, a distribution's packaging) leaves this to
# the package manager.
#
# The record, one entry a line:
#   f <path>   a file or link the install put there
#   c <path>   a cache the install created (none was there before), refreshed or removed on uninstall
#   d <path>   a folder the install created, removed on uninstall if empty
cmake_policy(VERSION 3.25) # an install script starts without the project's policies
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  return()
endif()

set(vono_record_dir "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/vono-host")
set(vono_record "${vono_record_dir}/install-manifest")
set(vono_uninstall "${vono_record_dir}/uninstall")
set(vono_mime_cache "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/applications/mimeinfo.cache")

if(vono_manifest_step STREQUAL "begin")
  # What an earlier install here created stays the install's to remove.
  set(vono_created_dirs "")
  set(vono_created_caches "")
  if(EXISTS "${vono_record}")
    file(STRINGS "${vono_record}" vono_previous)
    foreach(line IN LISTS vono_previous)
      if(line MATCHES "^d (.+)$")
        list(APPEND vono_created_dirs "${CMAKE_MATCH_1}")
      elseif(line MATCHES "^c (.+)$")
        list(APPEND vono_created_caches "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endif()
  # Every folder the install may write into, and every folder above it up to the prefix: those
  # missing now are the install's own.
  foreach(dir IN ITEMS @VONO_INSTALL_FOLDERS@)
    set(path "${CMAKE_INSTALL_PREFIX}/${dir}")
    while(NOT path STREQUAL CMAKE_INSTALL_PREFIX)
      if(NOT IS_DIRECTORY "${path}" AND NOT path IN_LIST vono_created_dirs)
        list(APPEND vono_created_dirs "${path}")
      endif()
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  if(NOT EXISTS "${vono_mime_cache}" AND NOT vono_mime_cache IN_LIST vono_created_caches)
    list(APPEND vono_created_caches "${vono_mime_cache}")
  endif()
  return()
endif()

# "end": the desktop learns of the entry and its link handler at once. An icon cache is only
# refreshed where one exists: one created in a prefix such as ~/.local would hide the icons other
# applications put there later.
find_program(vono_update_desktop_database update-desktop-database)
if(vono_update_desktop_database)
  execute_process(COMMAND "${vono_update_desktop_database}" -q "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/applications")
endif()
if(NOT EXISTS "${vono_mime_cache}")
  list(REMOVE_ITEM vono_created_caches "${vono_mime_cache}")
endif()
set(vono_icon_theme "${CMAKE_INSTALL_PREFIX}/@CMAKE_INSTALL_DATADIR@/icons/hicolor")
find_program(vono_update_icon_cache gtk-update-icon-cache)
if(vono_update_icon_cache AND EXISTS "${vono_icon_theme}/icon-theme.cache")
  execute_process(COMMAND "${vono_update_icon_cache}" -q -t -f "${vono_icon_theme}")
endif()

file(MAKE_DIRECTORY "${vono_record_dir}")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${vono_uninstall}" "${vono_record}")
list(REMOVE_DUPLICATES CMAKE_INSTALL_MANIFEST_FILES)
set(vono_lines "")
foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(APPEND vono_lines "f ${path}\n")
endforeach()
foreach(path IN LISTS vono_created_caches)
  string(APPEND vono_lines "c ${path}\n")
endforeach()
# Deepest first, so that the uninstall empties a folder before it reaches the one above.
list(REMOVE_DUPLICATES vono_created_dirs)
list(SORT vono_created_dirs ORDER DESCENDING)
foreach(path IN LISTS vono_created_dirs)
  string(APPEND vono_lines "d ${path}\n")
endforeach()
file(WRITE "${vono_record}" "${vono_lines}")
configure_file("@VONO_UNINSTALL_SCRIPT@" "${vono_uninstall}" COPYONLY)
message(STATUS "Installing: ${vono_uninstall}")
message(STATUS "To remove this install: sh ${vono_uninstall}")
