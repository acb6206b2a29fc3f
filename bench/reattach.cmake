# Takes over guests through the library controller on the real QEMU backend.
find_package(Qt6 REQUIRED COMPONENTS Test)
target_link_libraries(${name} PRIVATE kestrel_library Qt6::Test)
