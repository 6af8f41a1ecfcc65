# orvanet_version_record(<target> "<file description>")
#
# Call it after the target's OUTPUT_NAME, PREFIX, SUFFIX or SOVERSION are set:
# they make the OriginalFilename string.
#
# Embeds a version record in <target> (an executable, shared library or
# module): the ELF section ".orvanet.version" that TVersionInfo
# (src/common/VersionInfo.h, which documents the layout) reads from the file.
# It carries the project version as file and product version, the file
# type, build flags and date, and the strings ProductName "Orvanet",
# CompanyName "Kervalis", FileDescription, LegalCopyright, FileVersion,
# ProductVersion, InternalName and OriginalFilename under the translation
# 0409/04B0. The record is generated as a C source of constant data, so it
# suits C and C++ targets alike and adds no code or library dependency.
# The build date is the day of configuring (or of SOURCE_DATE_EPOCH).

set(ORVANET_PRODUCT_NAME "Orvanet")
set(ORVANET_COMPANY_NAME "Kervalis")

# Appends `value` as `bytes` little-endian bytes (hex digits) to variable `var`.
function(_orvanet_record_int var value bytes)
  math(EXPR digits "${bytes} * 2")
  math(EXPR v "${value}" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${v}" 2 -1 v)
  string(LENGTH "${v}" n)
  while(n LESS digits)
    string(PREPEND v "0")
    math(EXPR n "${n} + 1")
  endwhile()
  set(out "")
  math(EXPR last "${digits} - 2")
  foreach(i RANGE ${last} 0 -2)
    string(SUBSTRING "${v}" ${i} 2 byte)
    string(APPEND out "${byte}")
  endforeach()
  set(${var} "${${var}}${out}" PARENT_SCOPE)
endfunction()

# Appends `text` as UTF-8 with a terminating NUL.
function(_orvanet_record_text var text)
  string(HEX "${text}" hex)
  set(${var} "${${var}}${hex}00" PARENT_SCOPE)
endfunction()

# Appends a block of `kind` with the payload `payload` (hex digits).
function(_orvanet_record_block var kind payload)
  string(LENGTH "${payload}" digits)
  math(EXPR size "${digits} / 2")
  set(block "")
  _orvanet_record_int(block ${kind} 4)
  _orvanet_record_int(block ${size} 4)
  string(APPEND block "${payload}")
  math(EXPR pad "(4 - ${size} % 4) % 4")
  string(REPEAT "00" ${pad} zeros)
  set(${var} "${${var}}${block}${zeros}" PARENT_SCOPE)
endfunction()

function(orvanet_version_record target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(filetype 1) # VFT_APP
  elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
    set(filetype 2) # VFT_DLL
  else()
    message(FATAL_ERROR "orvanet_version_record(${target}): a ${type} is no file of its own; "
                        "give the record to the executable or shared library instead")
  endif()

  set(major ${PROJECT_VERSION_MAJOR})
  set(minor ${PROJECT_VERSION_MINOR})
  set(release ${PROJECT_VERSION_PATCH})
  set(build ${PROJECT_VERSION_TWEAK})
  foreach(part major minor release build)
    if("${${part}}" STREQUAL "")
      set(${part} 0)
    endif()
  endforeach()
  set(version "${major}.${minor}.${release}.${build}")

  string(TIMESTAMP now "%s" UTC)
  string(TIMESTAMP year "%Y" UTC)
  math(EXPR day "${now} / 86400 * 86400")
  # FILETIME: 100-ns steps since 1601-01-01.
  math(EXPR filetime "(${day} + 11644473600) * 10000000")
  math(EXPR date_ms "${filetime} >> 32")
  math(EXPR date_ls "${filetime} & 0xFFFFFFFF")
  set(flags 0)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(flags 1) # VS_FF_DEBUG
  endif()

  set(fixed "")
  foreach(value 0xFEEF04BD 0x00010000
          "(${major} << 16) | ${minor}" "(${release} << 16) | ${build}"
          "(${major} << 16) | ${minor}" "(${release} << 16) | ${build}"
          0x3F ${flags} 0x00100000 ${filetype} 0 ${date_ms} ${date_ls})
    _orvanet_record_int(fixed "${value}" 4)
  endforeach()

  set(translations "")
  _orvanet_record_int(translations 0x0409 2)
  _orvanet_record_int(translations 0x04B0 2)

  # The file's name, from properties set before this call.
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  get_target_property(prefix ${target} PREFIX)
  get_target_property(suffix ${target} SUFFIX)
  if(filetype EQUAL 2)
    if(NOT prefix)
      set(prefix "${CMAKE_SHARED_LIBRARY_PREFIX}")
    endif()
    if(NOT suffix)
      set(suffix "${CMAKE_SHARED_LIBRARY_SUFFIX}")
      get_target_property(soversion ${target} SOVERSION)
      if(soversion)
        string(APPEND suffix ".${soversion}")
      endif()
    endif()
  else()
    if(NOT prefix)
      set(prefix "")
    endif()
    if(NOT suffix)
      set(suffix "${CMAKE_EXECUTABLE_SUFFIX}")
    endif()
  endif()
  set(file_name "${prefix}${output_name}${suffix}")
  set(strings "")
  _orvanet_record_text(strings "040904B0")
  foreach(pair
          "CompanyName=${ORVANET_COMPANY_NAME}"
          "FileDescription=${description}"
          "FileVersion=${version}"
          "InternalName=${output_name}"
          "LegalCopyright=Copyright (C) ${year} ${ORVANET_COMPANY_NAME}"
          "OriginalFilename=${file_name}"
          "ProductName=${ORVANET_PRODUCT_NAME}"
          "ProductVersion=${version}")
    string(FIND "${pair}" "=" eq)
    string(SUBSTRING "${pair}" 0 ${eq} key)
    math(EXPR eq "${eq} + 1")
    string(SUBSTRING "${pair}" ${eq} -1 value)
    _orvanet_record_text(strings "${key}")
    _orvanet_record_text(strings "${value}")
  endforeach()

  set(blocks "")
  _orvanet_record_block(blocks 1 "${fixed}")
  _orvanet_record_block(blocks 2 "${translations}")
  _orvanet_record_block(blocks 3 "${strings}")
  string(LENGTH "${blocks}" digits)
  math(EXPR length "16 + ${digits} / 2")
  string(HEX "ORVNVREC" record)
  _orvanet_record_int(record 1 4)
  _orvanet_record_int(record ${length} 4)
  string(APPEND record "${blocks}")

  # 16 bytes a line.
  set(bytes "")
  string(LENGTH "${record}" digits)
  foreach(at RANGE 0 ${digits} 32)
    string(SUBSTRING "${record}" ${at} 32 line)
    string(REGEX REPLACE "([0-9a-fA-F][0-9a-fA-F])" "0x\\1," line "${line}")
    if(NOT line STREQUAL "")
      string(APPEND bytes "\n  ${line}")
    endif()
  endforeach()
  set(source "${CMAKE_CURRENT_BINARY_DIR}/${target}_version_record.c")
  file(CONFIGURE OUTPUT "${source}" CONTENT
"/* Version record of ${target}, generated by orvanet_version_record(). */
__attribute__((section(\".orvanet.version\"), used, retain, aligned(4)))
static const unsigned char orvanet_version_record[${length}] = {${bytes}
};
" @ONLY)
  target_sources(${target} PRIVATE "${source}")
endfunction()
