# Times the QMP client against a real QEMU.
target_link_libraries(${name} PRIVATE kestrel_engine)
