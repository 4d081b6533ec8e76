# Fails when a source file under src/ includes a header from a higher layer,
# or names a header without its layer folder. Layers, lowest first:
#   base      error codes, byte access, the device interface
#   format    on-disk structures, parsed from byte spans
#   codec     decompressors (LZNT1, XPRESS, LZX), beside format
#   journal   our own write-ahead journal
#   volume    the mounted volume, in folders by concern:
#     core       the volume's state, device I/O, caches, mount, sessions,
#                savepoints and the journal file
#     space      clusters and MFT records: allocation and bitmaps
#     read       streams, file views, lookup and listing
#     index      directory index insertion, removal and edits
#     data       file data: layout, writes, resizes, named streams
#     namespace  create, remove, rename, times, security
#     check      the consistency check and the repair
# Usage: cmake -DSRC=<ntfs-core/src> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
set(allowed_base base)
set(allowed_format base format)
set(allowed_codec base codec)
set(allowed_journal base format codec journal)
set(allowed_volume base format codec journal volume)
set(layers base format codec journal volume)
set(volume_folders core space read index data namespace check)

set(violations "")
file(GLOB_RECURSE files RELATIVE ${SRC} ${SRC}/*.h ${SRC}/*.cpp)
foreach(file ${files})
  string(REGEX MATCH "^[^/]+" layer ${file})
  if(NOT layer IN_LIST layers OR file STREQUAL layer)
    list(APPEND violations "${file}: not inside a layer folder")
    continue()
  endif()
  if(layer STREQUAL "volume")
    string(REGEX MATCH "^volume/[^/]+/[^/]+$" inside "${file}")
    string(REGEX REPLACE "^volume/([^/]+)/.*$" "\\1" folder "${file}")
    if(NOT inside OR NOT folder IN_LIST volume_folders)
      list(APPEND violations "${file}: not inside a volume folder (${volume_folders})")
      continue()
    endif()
  endif()
  file(STRINGS ${SRC}/${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"]*\"([^\"]*)\".*$" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+/" folder "${header}")
    string(REPLACE "/" "" folder "${folder}")
    if(folder STREQUAL "volume" AND NOT header MATCHES "^volume/[^/]+/[^/]+$")
      list(APPEND violations "${file}: includes \"${header}\" without its volume folder")
    elseif(NOT folder IN_LIST allowed_${layer})
      list(APPEND violations "${file}: includes \"${header}\" (a ${layer} file may include only: ${allowed_${layer}})")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "layer order broken:\n  ${text}")
endif()
list(LENGTH files count)
message(STATUS "layer order holds in ${count} files")
