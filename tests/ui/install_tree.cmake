# Installs the build into a scratch prefix and checks what a desktop finds
# there: the executable, the desktop file, the scalable icon, the metainfo
# (valid as a tree, with its launchable), the desktop file's window class and
# file types, and the firmware folder's links.
# Arguments: BUILD_DIR, APPLICATION_ID, APPSTREAMCLI (may be empty).
set(prefix "${BUILD_DIR}/.install-tree-test")
file(REMOVE_RECURSE "${prefix}")

function(fail message)
  file(REMOVE_RECURSE "${prefix}")
  message(FATAL_ERROR "${message}")
endfunction()

execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT status EQUAL 0)
  fail("cmake --install failed: ${output}")
endif()

foreach(file
    bin/kestrel-vm
    libexec/kestrel-vm/kestrel-vm-window
    share/applications/${APPLICATION_ID}.desktop
    share/icons/hicolor/scalable/apps/${APPLICATION_ID}.svg
    share/metainfo/${APPLICATION_ID}.metainfo.xml)
  if(NOT EXISTS "${prefix}/${file}")
    fail("not installed: ${file}")
  endif()
endforeach()
execute_process(COMMAND test -x "${prefix}/bin/kestrel-vm" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  fail("bin/kestrel-vm is not executable")
endif()
foreach(link edk2-aarch64-code.fd edk2-arm-vars.fd edk2-x86_64-code.fd edk2-i386-vars.fd)
  if(NOT IS_SYMLINK "${prefix}/share/kestrel-vm/firmware/${link}")
    fail("firmware link missing: ${link}")
  endif()
endforeach()

# The window's X11 class and Wayland app id are the application's id (see
# ui/shell/desktop_application.cpp); installation images open with the window.
file(STRINGS "${prefix}/share/applications/${APPLICATION_ID}.desktop" entries)
foreach(expected
    "StartupWMClass=${APPLICATION_ID}"
    "Exec=kestrel-vm %f"
    "MimeType=application/x-iso9660-image;application/x-cd-image;")
  list(FIND entries "${expected}" found)
  if(found EQUAL -1)
    fail("the desktop file lacks the line ${expected}")
  endif()
endforeach()

if(APPSTREAMCLI)
  execute_process(COMMAND ${APPSTREAMCLI} validate-tree --no-net "${prefix}"
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    fail("appstreamcli validate-tree: ${output}")
  endif()
endif()
file(REMOVE_RECURSE "${prefix}")
