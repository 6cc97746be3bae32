# Values fixed when the program is built, one cache variable each, turned into
# the generated header core/build_settings.hpp by src/core. Tests never rely
# on them: whatever reads one has a seam through which a test passes its own.
set(VELTRIN_WEB_DOMAIN "veltrin.ru" CACHE STRING
    "The maker's web domain: its https origins may open the bridge, and bare server names gain \".\" + this domain")
set(VELTRIN_FGIS_BASE "https://fgis.fsa.gov.ru/" CACHE STRING "FGIS FSA base address (https, ends with /)")
# The support key's private half is held by the maker's support, never here.
# The .qlog key material was chosen once: every build must open every file, so
# it never changes. Both are required; a build folder that cached them empty
# gets these values.
set(_veltrin_support_key "0ip-5EaOAOsDFUkna8rCEfdCExED09e9ZJChAwSxPTE")
set(_veltrin_qlog_material "ec0b5f2a2bd1cf570a3ebad5f7e72c1ddd4b1a511dfee73efc8344daf55bac31")
set(VELTRIN_SUPPORT_PUBLIC_KEY "${_veltrin_support_key}" CACHE STRING
    "The maker's support X25519 public key for sealed support requests: 43 characters of unpadded base64url")
set(VELTRIN_QLOG_KEY_MATERIAL "${_veltrin_qlog_material}" CACHE STRING
    "Key material of .qlog journal files: 64 hexadecimal characters, the same in every build")
if(VELTRIN_SUPPORT_PUBLIC_KEY STREQUAL "")
  set_property(CACHE VELTRIN_SUPPORT_PUBLIC_KEY PROPERTY VALUE "${_veltrin_support_key}")
  set(VELTRIN_SUPPORT_PUBLIC_KEY "${_veltrin_support_key}")
endif()
if(VELTRIN_QLOG_KEY_MATERIAL STREQUAL "")
  set_property(CACHE VELTRIN_QLOG_KEY_MATERIAL PROPERTY VALUE "${_veltrin_qlog_material}")
  set(VELTRIN_QLOG_KEY_MATERIAL "${_veltrin_qlog_material}")
endif()

if(NOT VELTRIN_WEB_DOMAIN MATCHES "^([a-z0-9]([a-z0-9-]*[a-z0-9])?\\.)+[a-z0-9]([a-z0-9-]*[a-z0-9])?$")
  message(FATAL_ERROR "VELTRIN_WEB_DOMAIN must be a lower-case domain name with at least one dot: ${VELTRIN_WEB_DOMAIN}")
endif()
if(NOT VELTRIN_FGIS_BASE MATCHES "^https://[^/?#@\"\\\\ ]+/([^?#\"\\\\ ]*/)?$")
  message(FATAL_ERROR "VELTRIN_FGIS_BASE must be an https address ending in /: ${VELTRIN_FGIS_BASE}")
endif()
if(NOT VELTRIN_SUPPORT_PUBLIC_KEY MATCHES "^[A-Za-z0-9_-]+$")
  message(FATAL_ERROR "VELTRIN_SUPPORT_PUBLIC_KEY must be unpadded base64url text")
endif()
string(LENGTH "${VELTRIN_SUPPORT_PUBLIC_KEY}" _veltrin_len)
if(NOT _veltrin_len EQUAL 43)
  message(FATAL_ERROR "VELTRIN_SUPPORT_PUBLIC_KEY must be 43 characters (32 bytes)")
endif()
if(NOT VELTRIN_QLOG_KEY_MATERIAL MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "VELTRIN_QLOG_KEY_MATERIAL must be hexadecimal digits")
endif()
string(LENGTH "${VELTRIN_QLOG_KEY_MATERIAL}" _veltrin_len)
if(NOT _veltrin_len EQUAL 64)
  message(FATAL_ERROR "VELTRIN_QLOG_KEY_MATERIAL must be 64 characters")
endif()

# The machine's folders that stand in for the Windows known folders (read
# through platform::KnownFolders, never from the environment). Program Files
# (x86) has no counterpart: empty means none.
set(VELTRIN_PROGRAM_FILES_DIR "/opt" CACHE PATH "Counterpart of Program Files")
set(VELTRIN_PROGRAM_FILES_X86_DIR "" CACHE PATH "Counterpart of Program Files (x86); empty: none")
set(VELTRIN_PROGRAM_DATA_DIR "/var/lib" CACHE PATH "Counterpart of ProgramData")
set(VELTRIN_WINDOWS_DIR "/usr" CACHE PATH "Counterpart of the Windows folder: the operating system's own files")
set(VELTRIN_SYSTEM_DIR "/usr/lib/veltrin/system" CACHE PATH
    "Counterpart of the Windows system folder: root-owned, holds the stand-in tools (scripts/install-tools)")
set(VELTRIN_CONFIG_KEY_FILE "/etc/veltrin/harbrix-config.key" CACHE FILEPATH "The backup configuration-key file")
foreach(_veltrin_path VELTRIN_PROGRAM_FILES_DIR VELTRIN_PROGRAM_FILES_X86_DIR VELTRIN_PROGRAM_DATA_DIR
        VELTRIN_WINDOWS_DIR VELTRIN_SYSTEM_DIR VELTRIN_CONFIG_KEY_FILE)
  if(_veltrin_path STREQUAL "VELTRIN_PROGRAM_FILES_X86_DIR" AND "${${_veltrin_path}}" STREQUAL "")
    continue()
  endif()
  if(NOT "${${_veltrin_path}}" MATCHES "^/[^\"\\\n]*[^/\"\\\n]$")
    message(FATAL_ERROR "${_veltrin_path} must be an absolute path without a trailing slash: ${${_veltrin_path}}")
  endif()
endforeach()
