# Runs machines through the library controller on the real QEMU backend and
# watches their display with libvncclient, as the console does.
find_package(Qt6 REQUIRED COMPONENTS Test)
find_package(PkgConfig REQUIRED)
pkg_check_modules(VNCCLIENT REQUIRED IMPORTED_TARGET libvncclient)
target_link_libraries(${name} PRIVATE kestrel_library Qt6::Test PkgConfig::VNCCLIENT)
