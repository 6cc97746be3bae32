# The build's check of VELTRIN_UPDATE_PUBLIC_KEY over a table of keys (run by
# CTest as "cmake -DVELTRIN_SOURCE_DIR=... -P update_key_check.cmake").
list(APPEND CMAKE_MODULE_PATH ${VELTRIN_SOURCE_DIR}/cmake)
include(UpdateKey)

set(_failures "")
function(expect key want)
  veltrin_update_key_valid("${key}" _got)
  if(NOT _got STREQUAL want)
    set(_failures "${_failures}\n  '${key}': expected ${want}, got ${_got}" PARENT_SCOPE)
  endif()
endfunction()

# The tests' fixed key, and keys of all-zero and all-one bytes.
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=" TRUE)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" TRUE)
expect("//////////////////////////////////////////8=" TRUE)
# Every character of the alphabet in the last place before "=": only those
# whose two low bits are zero encode exactly 32 bytes.
set(_alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
foreach(i RANGE 63)
  string(SUBSTRING "${_alphabet}" ${i} 1 _c)
  math(EXPR _low "${i} % 4")
  if(_low EQUAL 0)
    expect("abcdefghijklmnopqrstuvwxyz+/ABCDEFGHIJKLMN${_c}=" TRUE)
  else()
    expect("abcdefghijklmnopqrstuvwxyz+/ABCDEFGHIJKLMN${_c}=" FALSE)
  endif()
endforeach()
# Other lengths and paddings: 31 and 33 bytes, no padding, 64 bytes.
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" FALSE)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" FALSE)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" FALSE)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" FALSE)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==" FALSE)
# Keys of the wrong length that end in one "=" after a character the last
# group of a 32-byte key may end in: only the length check refuses them.
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" FALSE)
expect("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=" FALSE)
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw6kpsw=" FALSE)
expect("" FALSE)
expect("=" FALSE)
# The URL-safe alphabet, spaces, line breaks and list separators.
expect("6kpsY-KcUgq-9VB7Ey7F-ZVHdq6-vnuSQh7qaRRG0iw=" FALSE)
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0i_=" FALSE)
expect(" 6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0i=" FALSE)
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw= " FALSE)
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0i\n=" FALSE)
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0i;=" FALSE)
expect("6kpsY+KcUgq+9VB7Ey7F+ZVHdq6+vnuSQh7qaRRG0iw=\n" FALSE)

if(NOT _failures STREQUAL "")
  message(FATAL_ERROR "update key check:${_failures}")
endif()
message(STATUS "update key check: every case as expected")
