# Hardening for every binary: position independent executables, full RELRO
# with immediate binding, a non-executable stack, the stack protector, and
# fortified libc calls wherever the optimiser runs.
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
include(CheckPIESupported)
check_pie_supported(LANGUAGES C CXX)

add_compile_options(
  -fstack-protector-strong
  $<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE>
  $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>
)
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
