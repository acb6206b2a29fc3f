# Drives a real WindowsSession; QEMU's window gets the tests' private Xvfb.
target_sources(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/engine/xvfb.cpp)
target_link_libraries(${name} PRIVATE kestrel_engine)
