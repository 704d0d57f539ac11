# Warnings on and fatal for everything built here.
add_compile_options(
  -Wall -Wextra -Wformat=2 -Wshadow -Wconversion -Wsign-conversion -Wundef
  -Wcast-qual -Wnull-dereference -Werror
  $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes>
)
