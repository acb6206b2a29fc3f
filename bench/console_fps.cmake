# The console's display widget against a bare libvncclient reader, on a real
# QEMU.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
target_link_libraries(${name} PRIVATE kestrel_ui Qt6::Test PkgConfig::VNCCLIENT)
