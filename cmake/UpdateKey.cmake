# The update feed's verification key as the build takes it: standard Base64
# of exactly 32 bytes. 32 bytes are 43 characters of the alphabet and one "="
# of padding; the 43rd character carries only four bits of the key (the last
# two bits are zero), so it is one of A E I M Q U Y c g k o s w 0 4 8. CMake's
# regular expressions have no counted repetition: the length is checked on
# its own.
#
#   veltrin_update_key_valid("${key}" ok)   # ok: TRUE or FALSE
function(veltrin_update_key_valid key out)
  string(LENGTH "${key}" _len)
  if(_len EQUAL 44 AND key MATCHES "^[A-Za-z0-9+/]*[AEIMQUYcgkosw048]=$")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
