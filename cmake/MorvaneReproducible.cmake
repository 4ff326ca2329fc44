# What makes two builds of one commit the same bytes, wherever the tree is and whenever it is built.

# Paths in debug information and in __FILE__ are relative to the tree, not where it was checked out
# or configured. GCC applies the last map that matches, so the narrower directories come later.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
# The Windows dependencies may be shared by build trees (a cache inside one of them or elsewhere).
if(MORVANE_WINDOWS_DEPS_DIR)
  add_compile_options(-ffile-prefix-map=${MORVANE_WINDOWS_DEPS_DIR}=deps)
endif()

# Every time stamp written into an artifact is the time of the commit being built (the same rule as
# reproducible-builds.org's SOURCE_DATE_EPOCH, which wins when set). A tree without git history
# uses the configure time.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(MORVANE_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE MORVANE_SOURCE_DATE_EPOCH
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(NOT MORVANE_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    string(TIMESTAMP MORVANE_SOURCE_DATE_EPOCH "%s" UTC)
  endif()
endif()

# GNU ld stamps a PE header with the link time unless told not to.
if(WIN32)
  add_link_options(LINKER:--no-insert-timestamp)
endif()
