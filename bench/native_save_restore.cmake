# Drives a real NativeSession on the QEMU backend.
target_link_libraries(${name} PRIVATE kestrel_engine)
