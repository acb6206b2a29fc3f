# The programs the startup benchmark starts: the application's window, a
# minimal Qt Widgets window, and that window with text in the application's
# fonts.
find_package(Qt6 REQUIRED COMPONENTS Widgets)
add_executable(startup_minimal_window ${CMAKE_CURRENT_SOURCE_DIR}/startup/minimal_window.cpp)
target_link_libraries(startup_minimal_window PRIVATE Qt6::Widgets)
add_executable(startup_kestrel_window ${CMAKE_CURRENT_SOURCE_DIR}/startup/kestrel_window.cpp)
target_link_libraries(startup_kestrel_window PRIVATE kestrel_app_support kestrel_ui)
add_executable(startup_text_window ${CMAKE_CURRENT_SOURCE_DIR}/startup/text_window.cpp)
target_link_libraries(startup_text_window PRIVATE kestrel_ui)
foreach(child startup_minimal_window startup_kestrel_window startup_text_window)
  set_target_properties(${child} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  target_include_directories(${child} PRIVATE ${CMAKE_SOURCE_DIR})
endforeach()
target_compile_definitions(${name} PRIVATE
  KESTREL_STARTUP_MINIMAL="$<TARGET_FILE:startup_minimal_window>"
  KESTREL_STARTUP_KESTREL="$<TARGET_FILE:startup_kestrel_window>"
  KESTREL_STARTUP_TEXT="$<TARGET_FILE:startup_text_window>")
add_dependencies(${name} startup_minimal_window startup_kestrel_window startup_text_window)
