# Fails when the disassembly of any of FILES holds a fused multiply-add
# (FMA3 or FMA4: vfmadd..., vfmsub..., vfnmadd..., vfnmsub..., vfmaddsub...).
foreach(file ${FILES})
  execute_process(COMMAND ${OBJDUMP} -d --no-show-raw-insn ${file}
                  OUTPUT_VARIABLE listing RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} failed on ${file}")
  endif()
  string(REGEX MATCHALL "[ \t]v?fn?m(add|sub)[a-z0-9]*[ \t]" fused "${listing}")
  list(LENGTH fused n)
  if(n GREATER 0)
    list(REMOVE_DUPLICATES fused)
    message(FATAL_ERROR "${file}: ${n} fused multiply-add instructions (${fused})")
  endif()
  string(LENGTH "${listing}" size)
  message(STATUS "${file}: no fused multiply-add in ${size} bytes of listing")
endforeach()
