# The media identification of the engine, as the new-machine sheet runs it.
target_link_libraries(${name} PRIVATE kestrel_engine)
