# The two programs the startup benchmark starts: the application's window and
# a minimal Qt Widgets window.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(startup_minimal_window ${CMAKE_CURRENT_SOURCE_DIR}/startup/minimal_window.cpp)
target_link_libraries(startup_minimal_window PRIVATE Qt6::Widgets)
add_executable(startup_kestrel_window ${CMAKE_CURRENT_SOURCE_DIR}/startup/kestrel_window.cpp)
target_link_libraries(startup_kestrel_window PRIVATE kestrel_app_support kestrel_ui)
foreach(child startup_minimal_window startup_kestrel_window)
  set_target_properties(${child} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${child} PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()
target_compile_definitions(${name} PRIVATE
  KESTREL_STARTUP_MINIMAL="$<TARGET_FILE:startup_minimal_window>"
  KESTREL_STARTUP_KESTREL="$<TARGET_FILE:startup_kestrel_window>")
add_dependencies(${name} startup_minimal_window startup_kestrel_window)
