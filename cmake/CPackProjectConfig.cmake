# Read by cpack before it builds a package.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ENV{SOURCE_DATE_EPOCH} "${CPACK_MORVANE_SOURCE_DATE_EPOCH}")
endif()
