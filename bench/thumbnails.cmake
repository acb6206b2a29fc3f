# The library window with four running machines on the real QEMU.
find_package(Qt6 REQUIRED COMPONENTS Widgets Test)
target_link_libraries(${name} PRIVATE kestrel_ui Qt6::Test)
