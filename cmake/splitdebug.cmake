# Every image we link ships small: right after the link its DWARF sections
# and symbol table move to <image>.debug beside it, and the image keeps only
# a .gnu_debuglink naming that file (with the file's CRC). The .debug file
# carries the image's build id (the CodeView RSDS signature in .buildid), so
# a symbolizer handed the image, or a crash report's signature, finds the
# right one. Done in the link rules rather than per target, so every program,
# stand-in and DLL added later is split the same way.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy of the cross toolchain not found")
endif()
set(_lagscout_split_debug
  " && \"${CMAKE_OBJCOPY}\" --only-keep-debug <TARGET> <TARGET>.debug"
  " && \"${CMAKE_OBJCOPY}\" --strip-all --add-gnu-debuglink=<TARGET>.debug <TARGET>")
string(CONCAT _lagscout_split_debug ${_lagscout_split_debug})
foreach(lang C CXX)
  foreach(rule LINK_EXECUTABLE CREATE_SHARED_LIBRARY CREATE_SHARED_MODULE)
    if(DEFINED CMAKE_${lang}_${rule})
      string(APPEND CMAKE_${lang}_${rule} "${_lagscout_split_debug}")
    endif()
  endforeach()
endforeach()
