# Run by the agent's build (cmake -DROOT=<agent/> -DSTAMP=<file> -P ...):
# fails when a source under ROOT includes anything of the simulated rig
# (a quoted include naming sim/).
file(GLOB_RECURSE sources ${ROOT}/*.cpp ${ROOT}/*.h ${ROOT}/*.hpp)
set(found)
foreach(src ${sources})
  file(STRINGS ${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](\\.\\./)*sim/")
  if(lines)
    list(APPEND found "${src}: ${lines}")
  endif()
endforeach()
if(found)
  list(JOIN found "\n  " text)
  message(FATAL_ERROR "agent/ includes the simulated rig (sim/):\n  ${text}")
endif()
file(WRITE ${STAMP} "")
