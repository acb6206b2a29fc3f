# Runs the real kestrel-vm.
target_compile_definitions(${name} PRIVATE KESTREL_APP_BINARY="$<TARGET_FILE:kestrel-vm>")
add_dependencies(${name} kestrel-vm)
