# Takes over guests through the library controller on the real QEMU backend.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(${name} PRIVATE kestrel_library Qt6::Test)
# The instance it starts is the application's window, as the startup
# benchmark starts it.
target_compile_definitions(${name} PRIVATE KESTREL_STARTUP_KESTREL="$<TARGET_FILE:startup_kestrel_window>")
add_dependencies(${name} startup_kestrel_window)
