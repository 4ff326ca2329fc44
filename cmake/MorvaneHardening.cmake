# Release hardening: the flags Debian builds its own packages with (dpkg-buildflags, hardening=+all)
# on POSIX, and what MinGW-w64 offers of them on Windows. The sanitizer and fuzz builds keep their
# own instrumentation and are left alone.
include(CheckCXXSourceCompiles)
include(CheckLinkerFlag)

# Fortification needs an optimizing build; a Debug build would only warn.
set(optimized $<NOT:$<CONFIG:Debug>>)

# Level 3 needs __builtin_dynamic_object_size (GCC 12) and a C library that reads it; MinGW-w64's
# headers stop at level 2.
check_cxx_source_compiles("
  #if !__has_builtin(__builtin_dynamic_object_size) || defined(_WIN32)
  #error level 3 unavailable
  #endif
  int main() {}" MORVANE_HAS_FORTIFY_3)
if(MORVANE_HAS_FORTIFY_3)
  set(fortify_level 3)
else()
  set(fortify_level 2)
endif()
add_compile_options($<${optimized}:-U_FORTIFY_SOURCE> $<${optimized}:-D_FORTIFY_SOURCE=${fortify_level}>)
add_compile_options(-fstack-protector-strong)

if(WIN32)
  # MinGW's stack protector and fortified functions live in libssp: linked statically with the
  # executables' -static, so no DLL is needed at run time.
  add_link_options(-fstack-protector-strong LINKER:--dynamicbase LINKER:--high-entropy-va
                   LINKER:--nxcompat)
  # Shadow-stack compatibility is a PE flag that only newer binutils can set.
  check_linker_flag(CXX LINKER:--cetcompat MORVANE_LINKER_HAS_CETCOMPAT)
  if(MORVANE_LINKER_HAS_CETCOMPAT)
    add_link_options(LINKER:--cetcompat)
  endif()
  # The rest of the list are ELF features: Windows probes its stack pages itself (___chkstk_ms).
  return()
endif()

add_compile_options(-fstack-clash-protection -fcf-protection)
add_link_options(LINKER:-z,relro LINKER:-z,now)
